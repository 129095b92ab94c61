#include "bridge/ContactList.h"

#include <memory>

#include "bridge/PluginProxy.h"
#include "platform/engine/CompletionTarget.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"

namespace parlivo::bridge {

using platform::Log;

namespace {

using Target = platform::engine::CompletionTarget<std::optional<ContactListResult>>;

// The waiting request. The slot that answers it lives for the whole process, so it may be
// called after the waiting coroutine's context has gone (a screen closed with the request
// open when the player quits): the target then holds nothing and the answer goes nowhere.
struct Pending {
    explicit Pending(Target t) : target(std::move(t)) {}
    Target target;
    bool done = false;

    void Complete(std::optional<ContactListResult> value) {
        if (done) return;
        done = true;
        // Resume the waiting coroutine from its executor, not from inside the answer step.
        target.Post(std::move(value));
    }
};

} // namespace

asio::awaitable<std::optional<ContactListResult>> RequestContactList(ContactListCallback& onContactList) {
    Log::Info("=AsyncGetContactList=");
    if (onContactList) {
        // The earlier request would otherwise wait for ever.
        auto earlier = std::move(onContactList);
        onContactList = nullptr;
        earlier(std::nullopt);
    }
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<ContactListResult>)>(
        [&onContactList](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            auto pending = std::make_shared<Pending>(Target(
                executor, [h = std::move(handler)](std::optional<ContactListResult> v) mutable { std::move(h)(std::move(v)); }));
            auto step = [pending, &onContactList](std::optional<ContactListResult> value) {
                // Clearing the slot destroys this step when it is called from the slot itself.
                auto keep = pending;
                onContactList = nullptr;
                keep->Complete(std::move(value));
            };
            onContactList = step;
            PluginProxy::getSystemContactInfos();
            if (!PluginProxy::hasPluginImpl()) {
                if (auto* player = platform::engine::Player::Current()) {
                    std::weak_ptr<Pending> weak = pending;
                    player->After(PluginProxy::NoPluginAnswerTimeLimit, [weak, &onContactList] {
                        auto p = weak.lock();
                        if (!p || p->done) return;
                        Log::Warning("contact list: no host plugin answered; completing without a list");
                        onContactList = nullptr;
                        p->Complete(std::nullopt);
                    });
                }
            }
        },
        asio::use_awaitable);
}

} // namespace parlivo::bridge
