/*
 * Decides whether a request's pairing code lets it in, and starts serving plain TCP connections;
 * wrong codes are counted per peer in state shared by all connections.
 */
#include "platform/ui/UIHostHttp.h"

#include "platform/engine/Player.h"

namespace parlivo::platform::ui {

UIHost::Impl::Pairing UIHost::Impl::CheckCode(std::string_view given, const std::string& peer) {
    if (!secure) return Pairing::Accepted;
    // Returning before attempts.Check means that a request without a code, such as a first visit,
    // does not count as a wrong attempt.
    if (given.empty()) return Pairing::Missing;
    switch (attempts.Check(peer, given, code, player.RealTime())) {
    case http::CodeAttempts::Result::Accepted: return Pairing::Accepted;
    case http::CodeAttempts::Result::Locked: return Pairing::Locked;
    default: return Pairing::Wrong;
    }
}

UIHost::Impl::Pairing UIHost::Impl::Authorized(std::string_view target, std::string_view cookie, const std::string& peer) {
    if (!secure) return Pairing::Accepted;
    return CheckCode(PairingCodeOf(target, cookie), peer);
}

asio::awaitable<void> UIHost::Impl::ServePlain(asio::ip::tcp::socket socket, std::string peer) {
    return ServeConnection(shared_from_this(), boost::beast::tcp_stream(std::move(socket)), std::move(peer));
}

} // namespace parlivo::platform::ui
