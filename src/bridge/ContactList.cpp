#include "bridge/ContactList.h"

#include <memory>

#include "bridge/PluginProxy.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"

namespace parlivo::bridge {

using platform::Log;

namespace {

template <typename Handler>
struct Pending {
    explicit Pending(Handler h) : handler(std::move(h)) {}
    Handler handler;
    bool done = false;

    void Complete(std::optional<ContactListResult> value) {
        if (done) return;
        done = true;
        // Resume the waiting coroutine from its executor, not from inside the answer step.
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable { h(std::move(v)); });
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
            using H = decltype(handler);
            auto pending = std::make_shared<Pending<H>>(std::move(handler));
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
                    std::weak_ptr<Pending<H>> weak = pending;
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
