#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Result.h"
#include "platform/engine/Event.h"

namespace parlivo::platform::engine {
class Player;
}

namespace parlivo::platform::ui {

// The UI host: one HTTP + WebSocket server on the player's io_context. It serves the page
// (web/) and the static assets, sends each frame's element changes to the active page in
// one message and a full snapshot when a page (re)connects; a newer page takes over from
// an older one. On loopback it speaks plain HTTP; on any other address it speaks HTTPS
// with a certificate kept in the profile and refuses every request that does not carry
// the pairing code. The code is kept beside the certificate, so a paired device stays
// paired across restarts until a new code is asked for.
class UIHost {
public:
    struct Options {
        std::string listen = "127.0.0.1";
        int port = 0;                        // 0: any free port
        std::filesystem::path webRoot;       // empty: the installed or source web/ folder
        std::filesystem::path certDir;       // where the HTTPS certificate and the pairing code are kept
        bool newPairingCode = false;         // replace the kept pairing code with a new one
    };

    UIHost(engine::Player& player, Options options);
    ~UIHost();
    UIHost(const UIHost&) = delete;
    UIHost& operator=(const UIHost&) = delete;

    // Binds and starts accepting; an error with a reason when the address cannot be used
    // (Invalid: not an IP address; Unavailable: taken, or no certificate for it).
    Result<void> Start();
    // After a failed Start: the port is taken by another program (perhaps another Parlivo).
    bool AddressInUse() const;
    void Stop();

    static UIHost* Current();

    int Port() const;
    bool Secure() const;
    // The page address (without the pairing code).
    std::string Url() const;
    // Required from pages when not on loopback; empty on loopback.
    const std::string& PairingCode() const;
    // SHA-256 fingerprint of the HTTPS certificate; empty on loopback.
    const std::string& Fingerprint() const;

    bool HasPage() const;
    // Messages to the active page (device requests: clipboard, share, audio, microphone).
    void SendToPage(const nlohmann::json& message);
    void SendBinaryToPage(std::vector<std::uint8_t> data);

    // Raised on the main thread.
    Event<>& PageConnected();
    Event<const nlohmann::json&>& DeviceMessage();     // "device" replies from the page
    Event<const std::uint8_t*, std::size_t>& BinaryMessage(); // microphone audio
    Event<std::uint64_t>& BatchApplied();               // the page rendered batch seq

    // The subtitle window: pages opened at /subtitles that show the translation being formed
    // and the last finished lines. They connect on their own channel (/ws/subtitles), behind
    // the same Host, Origin and pairing checks as the page, and never take the page's place.
    std::size_t SubtitleViewers() const;
    void SubtitleTranslating(const std::string& text); // replaces the line being formed
    void SubtitleAppend(const std::string& text);      // a finished line; clears the forming one
    static constexpr std::size_t SubtitleLines = 3;    // finished lines a viewer is sent
    Event<std::size_t>& SubtitleViewersChanged();      // the new count, on the main thread

    // Sequence number of the last batch sent.
    std::uint64_t LastSequence() const;

    static std::filesystem::path DefaultWebRoot();

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
};

} // namespace parlivo::platform::ui
