#include "platform/ui/PageDevice.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/audio/AudioRegistry.h"
#include "platform/engine/DeviceServices.h"
#include "platform/engine/Log.h"
#include "platform/store/Files.h"
#include "platform/ui/Screen.h"

extern char** environ;

namespace parlivo::platform::ui {

using nlohmann::json;

namespace {

std::string Base64(const std::string& data) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

class PageDeviceServices final : public engine::DeviceServices {
public:
    explicit PageDeviceServices(UIHost& host) : _host(host) {}
    engine::DeviceResult Send(json m) {
        if (!_host.HasPage()) return {false, NoDeviceError};
        m["t"] = "device";
        _host.SendToPage(m);
        return {true, ""};
    }
    engine::DeviceResult CopyToClipboard(const std::string& text) override { return Send({{"op", "clipboard"}, {"text", text}}); }
    engine::DeviceResult ShareFile(const engine::ShareRequest& r) override {
        auto data = store::ReadFile(r.path);
        if (!data) return {false, "cannot read the file to share"};
        return Send({{"op", "share"},
                     {"name", std::filesystem::path(r.path).filename().string()},
                     {"mime", r.mimeType},
                     {"title", r.title},
                     {"text", r.text},
                     {"data", Base64(*data)}});
    }
    engine::DeviceResult OpenUrl(const std::string& url) override {
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return {false, "only web addresses can be opened"};
        return Send({{"op", "open"}, {"url", url}});
    }
    std::string SystemLanguage() override {
        if (!Screen::SystemLanguage().empty()) return Screen::SystemLanguage();
        return engine::NoDeviceServices().SystemLanguage();
    }
    engine::DeviceResult KeepScreenOn(bool on) override { return Send({{"op", "wake"}, {"on", on}}); }

private:
    UIHost& _host;
};

// The page's microphone: floats arrive in binary frames; readData hands over what came.
class PageMicrophone final : public audio::HostAudioBridge {
public:
    explicit PageMicrophone(UIHost& host) : _host(host) {
        _sub = _host.BinaryMessage().Add([this](const std::uint8_t* data, std::size_t size) {
            if (!_recording) return;
            std::size_t n = size / sizeof(float);
            if (_buffer.size() + n > static_cast<std::size_t>(SampleRate) * 10) {
                if (!_warned) Log::Warning("page microphone: reads fell behind, dropping audio");
                _warned = true;
                return;
            }
            std::size_t old = _buffer.size();
            _buffer.resize(old + n);
            std::memcpy(_buffer.data() + old, data, n * sizeof(float));
        });
        _pageSub = _host.PageConnected().Add([this] {
            if (_recording) _host.SendToPage({{"t", "device"}, {"op", "mic"}, {"on", true}});
        });
    }
    ~PageMicrophone() override {
        _host.BinaryMessage().Remove(_sub);
        _host.PageConnected().Remove(_pageSub);
    }
    void startRecording() override {
        _recording = true;
        _warned = false;
        _host.SendToPage({{"t", "device"}, {"op", "mic"}, {"on", true}});
    }
    void stopRecording() override {
        _recording = false;
        _buffer.clear();
        _host.SendToPage({{"t", "device"}, {"op", "mic"}, {"on", false}});
    }
    std::vector<float> readData() override { return std::exchange(_buffer, {}); }
    std::string Describe() const override { return "page microphone"; }

private:
    UIHost& _host;
    int _sub = 0, _pageSub = 0;
    bool _recording = false;
    bool _warned = false;
    std::vector<float> _buffer;
};

// The page's speaker: each write is announced, then sent as interleaved stereo floats.
class PageSpeaker final : public audio::AudioSink {
public:
    explicit PageSpeaker(UIHost& host) : _host(host) {}
    void Write(std::span<const float> stereo, int sampleRate) override {
        if (stereo.empty() || !_host.HasPage()) return;
        _host.SendToPage({{"t", "device"}, {"op", "audio"}, {"rate", sampleRate}, {"channels", 2}});
        std::vector<std::uint8_t> bytes(stereo.size() * sizeof(float));
        std::memcpy(bytes.data(), stereo.data(), bytes.size());
        _host.SendBinaryToPage(std::move(bytes));
    }
    void Discard() override { _host.SendToPage({{"t", "device"}, {"op", "audio-stop"}}); }
    std::string Describe() const override { return "page speaker"; }

private:
    UIHost& _host;
};

} // namespace

void InstallPageDevice(UIHost& host) {
    engine::DeviceServices::Attach(std::make_shared<PageDeviceServices>(host));
    audio::AudioRegistry::RegisterMicrophone("page", [&host](const audio::MicrophoneRequest&) {
        return std::make_unique<PageMicrophone>(host);
    });
    audio::AudioRegistry::RegisterSpeaker("page", [&host]() { return std::make_unique<PageSpeaker>(host); });
}

bool OpenBrowserWindow(const std::string& url, const std::string& profileDir) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return false;
    std::string browser;
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
        if (::access(candidate, X_OK) == 0) {
            browser = candidate;
            break;
        }
    }
    if (browser.empty()) return false;
    std::string app = "--app=" + url;
    std::string dataDir = "--user-data-dir=" + profileDir;
    std::vector<char*> argv = {browser.data(), app.data(), dataDir.data(), const_cast<char*>("--no-first-run"), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, browser.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    // The window outlives nothing of ours; reap it when it closes so it leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

} // namespace parlivo::platform::ui
