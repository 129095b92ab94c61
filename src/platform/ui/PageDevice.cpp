/*
 * Lets the connected page act as the app's device: its clipboard, file sharing, link opening, wake
 * control, microphone and speaker are driven by JSON messages tagged "device" with an "op" name.
 * Samples travel as raw floats in binary frames, inward for the microphone and outward for the
 * speaker. InstallPageDevice registers these adapters with the engine and the audio registry; they
 * share one UIHost by reference, so that host must outlive them. Separately, OpenBrowserWindow
 * starts Chromium as a child process showing a given address.
 */
#include "platform/ui/PageDevice.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioRegistry.h"
#include "platform/engine/DeviceServices.h"
#include "platform/engine/Log.h"
#include "platform/store/Files.h"
#include "platform/ui/Screen.h"

extern char** environ;

namespace parlivo::platform::ui {

using nlohmann::json;

namespace {

// Three bytes become four characters, and a shorter tail is padded with '='. For the single byte
// "A" (0x41), v is 0x410000, both leading six-bit groups are 16, and the result is "QQ==". Empty
// input gives an empty string.
std::string Base64(const std::string& data) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise
        // sign-extend and push the table index out of range.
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
    // Success means the message was handed to the host, not that the page carried it out.
    engine::DeviceResult Send(json m) {
        if (!_host.HasPage()) return Error{ErrorKind::Unavailable, NoDeviceError};
        m["t"] = "device";
        _host.SendToPage(m);
        return {};
    }
    engine::DeviceResult CopyToClipboard(const std::string& text) override { return Send({{"op", "clipboard"}, {"text", text}}); }
    engine::DeviceResult ShareFile(const engine::ShareRequest& r) override {
        // The read comes before the page check in Send, so an unreadable file reports Io even with
        // no page connected.
        auto data = store::ReadFile(r.path);
        if (!data) return Error{ErrorKind::Io, "cannot read the file to share"};
        // JSON strings must be valid text, so the file's bytes go as Base64. The whole file is
        // held in memory meanwhile.
        return Send({{"op", "share"},
                     {"name", std::filesystem::path(r.path).filename().string()},
                     {"mime", r.mimeType},
                     {"title", r.title},
                     {"text", r.text},
                     {"data", Base64(*data)}});
    }
    engine::DeviceResult OpenUrl(const std::string& url) override {
        // A path ("/subtitles") is an address of the app's own page, wherever the page was
        // opened from; "//host" would be another site, so it is no path.
        bool ownPath = url.size() > 1 && url[0] == '/' && url[1] != '/' && url[1] != '\\';
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0 && !ownPath)
            return Error{ErrorKind::Invalid, "only web addresses can be opened"};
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
            // Frames that arrive before a start or after a stop are ignored.
            if (!_recording) return;
            std::size_t n = size / sizeof(float);
            // Unread audio is capped at SampleRate * 10 floats. A frame that would pass the cap is
            // dropped whole, with one warning per recording.
            if (_buffer.size() + n > static_cast<std::size_t>(SampleRate) * 10) {
                if (!_warned) Log::Warning("page microphone: reads fell behind, dropping audio");
                _warned = true;
                return;
            }
            std::size_t old = _buffer.size();
            _buffer.resize(old + n);
            std::memcpy(_buffer.data() + old, data, n * sizeof(float));
        });
        // A page that connects during a recording has not seen the earlier start message, so it is
        // sent again.
        _pageSub = _host.PageConnected().Add([this] {
            if (_recording) _host.SendToPage({{"t", "device"}, {"op", "mic"}, {"on", true}});
        });
    }
    // Both callbacks capture this, so they must be removed before the object goes.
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
        // Drops unread samples so that the next recording does not begin with old audio.
        _buffer.clear();
        _host.SendToPage({{"t", "device"}, {"op", "mic"}, {"on", false}});
    }
    // Hands over the samples gathered since the last read and leaves the buffer empty; with
    // nothing new the result is empty.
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
        // Goes first because the binary frame holds bare samples without rate or channel count.
        _host.SendToPage({{"t", "device"}, {"op", "audio"}, {"rate", sampleRate}, {"channels", 2}});
        // The span counts floats, not stereo pairs: 480 pairs are 960 floats, or 3840 bytes.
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

// True means the process was started, not that a window appeared. The reason is written to why
// only when the result is false.
bool OpenBrowserWindow(const std::string& url, const std::string& profileDir, std::string& why) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) {
        why = "no display";
        return false;
    }
    std::string browser;
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
        if (::access(candidate, X_OK) == 0) {
            browser = candidate;
            break;
        }
    }
    if (browser.empty()) {
        why = "Chromium is not installed";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(profileDir, ec);
    std::string output = (std::filesystem::path(profileDir) / "chromium.log").string();
    std::vector<std::string> args = {browser, "--app=" + url, "--user-data-dir=" + profileDir, "--no-first-run"};
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Chromium's own chatter goes to a file, not to the terminal the app was started from.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1, so that errors land in the same log file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, browser.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns the error number itself rather than setting errno.
        why = browser + " cannot be started: " + std::strerror(rc);
        return false;
    }
    // The window outlives nothing of ours; reap it when it closes so it leaves no zombie.
    std::thread([pid, url, output] {
        auto started = std::chrono::steady_clock::now();
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return;
        bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        // Exit code 1 after two seconds is logged as a failed start; the same code after a minute
        // is not, nor is a normal exit with 0.
        if (failed && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
            Log::Warning("The browser window did not open (see " + output + "); open " + url + " in a browser.");
    }).detach();
    return true;
}

} // namespace parlivo::platform::ui
