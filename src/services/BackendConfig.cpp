/*
 * Loads the JSON configuration, checks it and keeps the one in force for the process. Current
 * picks a file on first use, runs it through LoadFile, lets PointAllAt redirect the hosts when a
 * backend option is given, and stores the result; SetCurrent stores a ready-made one instead. In
 * LoadFile the struct's defaults come first, then the file, then the environment. Relative folders
 * stay as written until a path method resolves them against the file they came from.
 */
#include "services/BackendConfig.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>
#include <unistd.h>

#include "app/AppOptions.h"
#include "platform/speech/CloudSpeech.h"
#include "platform/store/Files.h"
#include "platform/text/Json.h"

namespace parlivo::services {
namespace {

using platform::text::Json;

// Guards g_all and g_current. Current holds it through the whole load, so threads that arrive
// during the first load wait for it instead of reading the file twice.
std::mutex g_mutex;
// Replaced configurations stay alive: a worker may still hold a reference to one.
std::vector<std::unique_ptr<BackendConfig>> g_all;
// Points at a heap object owned by g_all. When the vector grows it moves the owning pointers, not
// the configurations, so this pointer and references already handed out stay valid.
BackendConfig* g_current = nullptr;

// A missing key or a null leaves out as it was, which keeps the struct's default. An empty text
// does overwrite it, and any other type throws.
void Read(const Json& j, const char* key, std::string& out, const std::filesystem::path& file) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw std::runtime_error(file.string() + ": \"" + key + "\" must be a text");
    out = it->get<std::string>();
}

void FromEnv(const char* name, std::string& out) {
    // A variable set to nothing counts as unset, so the environment can replace a value from the
    // file but cannot blank it.
    if (const char* v = std::getenv(name); v && *v) out = v;
}

std::filesystem::path ExeDir() {
    char buf[4096];
    // readlink writes no terminator, so one byte is held back for the zero set below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path();
}

} // namespace

// Fills a local object and returns it only after every check has passed, so a throw leaves the
// configuration in force untouched.
BackendConfig BackendConfig::LoadFile(const std::filesystem::path& file) {
    auto text = platform::store::ReadFile(file);
    if (!text) throw std::runtime_error("cannot read the configuration " + file.string());
    Json j;
    try {
        j = platform::text::ParseJson(*text);
    } catch (const std::exception& e) {
        throw std::runtime_error("configuration " + file.string() + " is not valid JSON: " + e.what());
    }
    if (!j.is_object()) throw std::runtime_error("configuration " + file.string() + " must be a JSON object");
    BackendConfig c;
    c.source = file;
    Read(j, "scheme", c.scheme, file);
    // Stricter than Read: leaving the key out is accepted, but a null is refused, as is a list
    // with more or fewer than two names.
    if (auto it = j.find("domains"); it != j.end()) {
        if (!it->is_array() || it->size() != 2 || !(*it)[0].is_string() || !(*it)[1].is_string()) {
            throw std::runtime_error(file.string() + ": \"domains\" must hold two host names (test, product)");
        }
        c.domains = {(*it)[0].get<std::string>(), (*it)[1].get<std::string>()};
    }
    Read(j, "uploadHost", c.uploadHost, file);
    Read(j, "chatScheme", c.chatScheme, file);
    Read(j, "chatHost", c.chatHost, file);
    Read(j, "chatToken", c.chatToken, file);
    Read(j, "signText", c.signText, file);
    Read(j, "privacyPolicyUrlAndroid", c.privacyPolicyUrlAndroid, file);
    Read(j, "termsOfServiceUrlAndroid", c.termsOfServiceUrlAndroid, file);
    Read(j, "privacyPolicyUrlIos", c.privacyPolicyUrlIos, file);
    Read(j, "termsOfServiceUrlIos", c.termsOfServiceUrlIos, file);
    Read(j, "fallbackSpeechKey", c.fallbackSpeechKey, file);
    Read(j, "fallbackSpeechRegion", c.fallbackSpeechRegion, file);
    if (auto it = j.find("speech"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw std::runtime_error(file.string() + ": \"speech\" must be an object");
        Read(*it, "endpoint", c.speech.endpoint, file);
        Read(*it, "ttsEndpoint", c.speech.ttsEndpoint, file);
        if (auto models = it->find("modelsFolder"); models != it->end() && !models->is_null()) {
            if (!models->is_string()) throw std::runtime_error(file.string() + ": \"speech.modelsFolder\" must be a folder path");
            c.speech.modelsFolder = models->get<std::string>();
        }
        if (auto local = it->find("localOnly"); local != it->end() && !local->is_null()) {
            if (!local->is_boolean()) throw std::runtime_error(file.string() + ": \"speech.localOnly\" must be true or false");
            c.speech.localOnly = local->get<bool>();
        }
        Read(*it, "model", c.speech.model, file);
        if (auto threads = it->find("threads"); threads != it->end() && !threads->is_null()) {
            if (!threads->is_number_integer() || threads->get<int>() < 1 || threads->get<int>() > 64) {
                throw std::runtime_error(file.string() + ": \"speech.threads\" must be a whole number from 1 to 64");
            }
            c.speech.threads = threads->get<int>();
        }
        // Both bounds are inclusive, and a missing or null key keeps the default already in out.
        auto whole = [&](const char* key, int low, int high, int& out) {
            auto value = it->find(key);
            if (value == it->end() || value->is_null()) return;
            if (!value->is_number_integer() || value->get<int>() < low || value->get<int>() > high) {
                throw std::runtime_error(file.string() + ": \"speech." + key + "\" must be a whole number from " +
                                         std::to_string(low) + " to " + std::to_string(high));
            }
            out = value->get<int>();
        };
        whole("translationMemoryMB", 64, 65536, c.speech.translationMemoryMB);
        whole("translationBeam", 1, 4, c.speech.translationBeam);
        // An empty URL means that none was configured and is skipped. A malformed one stops the
        // load here, where the message can still name the file.
        for (auto* url : {&c.speech.endpoint, &c.speech.ttsEndpoint}) {
            if (url->empty()) continue;
            if (auto endpoint = platform::speech::ParseEndpoint(*url); !endpoint) {
                throw std::runtime_error(file.string() + ": speech endpoint refused: " + endpoint.error().text);
            }
        }
    }
    Read(j, "uiListen", c.uiListen, file);
    if (auto it = j.find("uiPort"); it != j.end() && !it->is_null()) {
        // 0 passes as well; it is also the default.
        if (!it->is_number_integer() || it->get<int>() < 0 || it->get<int>() > 65535) {
            throw std::runtime_error(file.string() + ": \"uiPort\" must be a port number");
        }
        c.uiPort = it->get<int>();
    }
    Read(j, "pluginsLibrary", c.pluginsLibrary, file);
    if (auto it = j.find("uploadRetryWaitMs"); it != j.end() && !it->is_null()) {
        // The range starts at 1, so the default of 0 cannot be written in the file; leave the key
        // out to keep it. Reading as long long lets a number too big for int be refused before it
        // is narrowed.
        if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 300000) {
            throw std::runtime_error(file.string() + ": \"uploadRetryWaitMs\" must be a number of milliseconds (1 to 300000)");
        }
        c.uploadRetryWaitMs = it->get<int>();
    }
    // Unlike "speech", a value here that is not an object is passed over without an error.
    if (auto it = j.find("devserver"); it != j.end() && it->is_object()) {
        Read(*it, "speechKey", c.devserver.speechKey, file);
        Read(*it, "speechRegion", c.devserver.speechRegion, file);
        Read(*it, "chatUpstream", c.devserver.chatUpstream, file);
        Read(*it, "chatUpstreamToken", c.devserver.chatUpstreamToken, file);
        Read(*it, "chatModel", c.devserver.chatModel, file);
        // Each entry carries a pointer to its field, so one body checks both keys against their
        // own upper limit: 64 for the threads, 3600 seconds (one hour) for the timeout.
        for (auto [key, out, most] : {std::tuple{"chatThreads", &c.devserver.chatThreads, 64},
                                      std::tuple{"chatTimeoutSeconds", &c.devserver.chatTimeoutSeconds, 3600}}) {
            auto n = it->find(key);
            if (n == it->end() || n->is_null()) continue;
            if (!n->is_number_integer() || n->get<long long>() < 1 || n->get<long long>() > most) {
                throw std::runtime_error(file.string() + ": \"" + key + "\" must be a whole number from 1 to " +
                                         std::to_string(most));
            }
            *out = n->get<int>();
        }
        for (auto [key, out] : {std::pair{"uploadQuotaMB", &c.devserver.uploadQuotaMB},
                                std::pair{"uploadFreeFloorMB", &c.devserver.uploadFreeFloorMB}}) {
            auto n = it->find(key);
            if (n == it->end() || n->is_null()) continue;
            // 0 is accepted here, unlike for the two settings above, and there is no upper limit.
            if (!n->is_number_integer() || n->get<long long>() < 0) {
                throw std::runtime_error(file.string() + ": \"" + key + "\" must be a whole number of megabytes");
            }
            *out = n->get<std::int64_t>();
        }
        if (auto ids = it->find("googleIdentities"); ids != it->end() && !ids->is_null()) {
            if (!ids->is_array()) throw std::runtime_error(file.string() + ": \"googleIdentities\" must be a list");
            for (auto& id : *ids) {
                DevServer::GoogleIdentity identity;
                if (id.is_object()) {
                    Read(id, "token", identity.token, file);
                    Read(id, "name", identity.name, file);
                }
                // An entry that is not an object reaches this point with an empty token too, so
                // one check refuses both cases. The name may stay empty.
                if (identity.token.empty()) {
                    throw std::runtime_error(file.string() + ": every entry of \"googleIdentities\" needs a \"token\"");
                }
                c.devserver.googleIdentities.push_back(std::move(identity));
            }
        }
    }
    // These run last so that a secret from the environment wins over the one in the file.
    FromEnv("PARLIVO_SIGN_TEXT", c.signText);
    FromEnv("PARLIVO_CHAT_TOKEN", c.chatToken);
    FromEnv("PARLIVO_SPEECH_KEY", c.fallbackSpeechKey);
    FromEnv("PARLIVO_UPSTREAM_CHAT_TOKEN", c.devserver.chatUpstreamToken);
    return c;
}

std::optional<std::filesystem::path> BackendConfig::DefaultFile() {
    // Returned without looking whether it exists: a wrong path then fails in LoadFile instead of
    // quietly falling through to another file.
    if (const char* env = std::getenv("PARLIVO_CONFIG"); env && *env) return std::filesystem::path(env);
    std::error_code ec;
    auto exe = ExeDir();
    if (!exe.empty()) {
        // For a program at /opt/app/bin/parlivo, ExeDir gives /opt/app/bin and this looks for
        // /opt/app/share/parlivo/parlivo.conf.
        auto installed = exe.parent_path() / "share" / "parlivo" / "parlivo.conf";
        if (std::filesystem::exists(installed, ec)) return installed;
    }
    auto source = std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf";
    if (std::filesystem::exists(source, ec)) return source;
    return std::nullopt;
}

void BackendConfig::PointAllAt(const std::string& address) {
    auto sep = address.find("://");
    if (sep == std::string::npos || sep == 0) throw std::invalid_argument("--backend needs http://HOST:PORT, got " + address);
    std::string scheme = address.substr(0, sep + 3);
    if (scheme != "http://" && scheme != "https://") throw std::invalid_argument("--backend needs an http or https address");
    std::string host = address.substr(sep + 3);
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (host.empty() || host.find_first_of("/?# ") != std::string::npos) {
        throw std::invalid_argument("--backend needs http://HOST:PORT without a path, got " + address);
    }
    // The legal pages that the backend serves move with it; pages kept elsewhere stay.
    std::vector<std::string> oldBases;
    // Must be built before scheme and domains are overwritten below, since the legal pages are
    // recognised by the old values.
    for (const auto& d : domains) oldBases.push_back(this->scheme + d);
    auto follow = [&](std::string& url) {
        for (const auto& base : oldBases) {
            if (url.rfind(base, 0) == 0 && (url.size() == base.size() || url[base.size()] == '/')) {
                url = scheme + host + url.substr(base.size());
                return;
            }
        }
    };
    for (auto* url : {&privacyPolicyUrlAndroid, &termsOfServiceUrlAndroid, &privacyPolicyUrlIos, &termsOfServiceUrlIos}) {
        follow(*url);
    }
    this->scheme = scheme;
    chatScheme = scheme;
    // Both environments get the same host, so the choice between test and product no longer
    // changes where requests go.
    domains = {host, host};
    uploadHost = host;
    chatHost = host;
}

namespace {
// With the file at /etc/parlivo/parlivo.conf, "../models" becomes /etc/models. The normalising
// works on the text alone and does not follow symbolic links. With no source, a relative path
// stays relative.
std::filesystem::path NextToConfig(const std::string& value, const std::filesystem::path& source) {
    if (value.empty()) return {};
    std::filesystem::path path = value;
    if (path.is_relative() && !source.empty()) {
        std::error_code ec;
        // The source may itself be relative, even a bare file name whose parent is empty, so it is
        // made absolute before its folder is taken.
        auto file = std::filesystem::absolute(source, ec);
        path = (ec ? source : file).parent_path() / path;
    }
    return path.lexically_normal();
}
} // namespace

std::filesystem::path BackendConfig::ModelsFolderPath() const { return NextToConfig(speech.modelsFolder, source); }

std::filesystem::path BackendConfig::PluginsLibraryPath() const {
    if (pluginsLibrary.empty()) return {};
    std::filesystem::path path = pluginsLibrary;
    // The same rule as in NextToConfig; a change to one belongs in the other.
    if (path.is_relative() && !source.empty()) {
        std::error_code ec;
        auto file = std::filesystem::absolute(source, ec);
        path = (ec ? source : file).parent_path() / path;
    }
    return path.lexically_normal();
}

// The reference stays usable after SetCurrent but keeps showing the old values; call again to see
// the new ones. If loading throws, nothing is stored and the next call tries again.
const BackendConfig& BackendConfig::Current() {
    std::lock_guard lock(g_mutex);
    if (!g_current) {
        const auto& options = app::Options();
        std::optional<std::filesystem::path> file;
        if (!options.configFile.empty()) file = options.configFile;
        else file = DefaultFile();
        if (!file) throw std::runtime_error("no configuration file found (use --config FILE)");
        auto config = LoadFile(*file);
        // Has to follow LoadFile, because it replaces the hosts read from the file and needs them
        // to find the legal pages to move.
        if (!options.backend.empty()) config.PointAllAt(options.backend);
        g_all.push_back(std::make_unique<BackendConfig>(std::move(config)));
        g_current = g_all.back().get();
    }
    return *g_current;
}

// Called before the first Current, this keeps the file from being read at all. The backend option
// is not applied to a configuration set this way.
void BackendConfig::SetCurrent(BackendConfig config) {
    std::lock_guard lock(g_mutex);
    g_all.push_back(std::make_unique<BackendConfig>(std::move(config)));
    g_current = g_all.back().get();
}

} // namespace parlivo::services
