#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlivo::services {

// The build configuration of the app (parlivo.conf, JSON): where the backend, upload and
// chat services live, the request-signing text, the legal pages, the fallback speech
// settings and the UI address. Secrets may come from the environment instead of the file
// (PARLIVO_SIGN_TEXT, PARLIVO_CHAT_TOKEN, PARLIVO_SPEECH_KEY, PARLIVO_UPSTREAM_CHAT_TOKEN).
struct BackendConfig {
    std::string scheme = "https://";
    std::array<std::string, 2> domains; // backend host of the test and of the product environment
    std::string uploadHost;
    std::string chatScheme = "https://";
    std::string chatHost;
    std::string chatToken;
    std::string signText;
    std::string privacyPolicyUrlAndroid;
    std::string termsOfServiceUrlAndroid;
    std::string privacyPolicyUrlIos;
    std::string termsOfServiceUrlIos;
    std::string fallbackSpeechKey;
    std::string fallbackSpeechRegion;
    // The "speech" object: the cloud speech service's WebSocket and text-to-speech URLs when
    // they are not the region's own (tests, private deployments; ws:// and http:// only on a
    // loopback address), a switch keeping every language on the offline engine, a folder
    // of models the user keeps (used before the model hub's cache, without network), and
    // the neural engine's recognition model (a hub repository or a folder; "" the
    // default) and inference threads.
    struct Speech {
        std::string endpoint;
        std::string ttsEndpoint;
        bool localOnly = false;
        std::string modelsFolder; // relative: to the folder of the configuration file
        std::string model;
        int threads = 2;
        int translationMemoryMB = 1024; // loaded translation models at most
        int translationBeam = 1;        // 1: greedy
    } speech;
    std::string uiListen = "127.0.0.1";
    int uiPort = 0;
    // The host plugin library; "" looks for it next to the program. A relative path is
    // relative to the folder of the configuration file.
    std::string pluginsLibrary;
    // The wait before a failed upload is tried again (doubling with every further failure);
    // 0 keeps the queue's own default. Tests shorten it to sit through an outage quickly.
    int uploadRetryWaitMs = 0;

    // Settings of parlivo-devserver (ignored by the app).
    struct DevServer {
        std::string speechKey;
        std::string speechRegion = "neural";
        std::string chatUpstream;      // full URL of an upstream chat-completion endpoint; "" answers locally
        std::string chatUpstreamToken; // bearer token for the upstream
        // Without an upstream the local model answers: a hub repository ("org/name") fetched
        // on first need, "" for the default one, "none" for the extractive summariser only.
        // It generates on chatThreads kernel threads, one request at a time, each within
        // chatTimeoutSeconds.
        std::string chatModel;
        int chatThreads = 2;
        int chatTimeoutSeconds = 300;
        // The Google identities it accepts: the identity token a sign-in must present and
        // the name its account gets. A token not listed here is refused.
        struct GoogleIdentity {
            std::string token;
            std::string name;
        };
        std::vector<GoogleIdentity> googleIdentities;
        // Uploads: at most this much stored per account, and none while the data folder has
        // less than the floor free (answered 507 with the reason).
        std::int64_t uploadQuotaMB = 2048;
        std::int64_t uploadFreeFloorMB = 64;
    } devserver;

    std::filesystem::path source; // the file it was read from

    // Reads a configuration file; throws std::runtime_error naming the file and the fault.
    static BackendConfig LoadFile(const std::filesystem::path& file);
    // The default file: $PARLIVO_CONFIG, else share/parlivo/parlivo.conf next to the
    // binary's folder, else config/parlivo.conf of the source tree.
    static std::optional<std::filesystem::path> DefaultFile();
    // Points the backend hosts of both environments, the upload host and the chat host at
    // one address "http://HOST:PORT" (scheme included). Throws std::invalid_argument when the
    // address is not of that form.
    void PointAllAt(const std::string& address);
    // pluginsLibrary resolved against the configuration file's folder; empty when unset.
    std::filesystem::path PluginsLibraryPath() const;
    // speech.modelsFolder as a path (empty when not set).
    std::filesystem::path ModelsFolderPath() const;

    // The configuration of this run: loaded on first use from --config FILE (or the default
    // file), with --backend applied. Throws when the file is missing or malformed.
    static const BackendConfig& Current();
    // Replaces the configuration of this run (start-up and tests).
    static void SetCurrent(BackendConfig config);
};

} // namespace parlivo::services
