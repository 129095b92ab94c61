#pragma once
// A loopback stand-in for the cloud speech service: the translation WebSocket and the
// text-to-speech REST endpoint on one port. It checks what a client sends (framing, config,
// context, WAV header, request ids, end of stream) and answers from a JSON script.
//
// Script:
// {"key": "K",                 expected subscription key (header or query); another gets 401
//  "openStatus": 403,          refuse every upgrade with this status
//  "turns": [ {                one per speech.context received (over all connections); the last repeats
//     "silent": false,         answer nothing at all in this turn
//     "utterances": [ {"audioMs": 500, "language": "en-US", "partials": ["hel"], "text": "Hello.",
//                      "translations": {"de": "Hallo."}, "status": "Success",
//                      "translationStatus": "Success", "failureReason": "", "form": "phrase|response"} ],
//     "end": "turn.end|close|none|malformed|oversized",   after the last utterance
//     "closeCode": 1007, "closeReason": "Invalid audio format", "oversizedBytes": 2000000 } ],
//  "synthesis": {"status": 200, "audioMs": 300, "body": "text of an error answer"}}
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlivo::test {

class CloudSpeechStandIn {
public:
    struct Connection {
        std::string target; // path and query of the upgrade
        std::string keyHeader;
        std::string authorization;
        std::vector<nlohmann::json> configs;
        std::vector<nlohmann::json> contexts;
        std::vector<std::string> requestIds; // of each speech.context
        std::uint64_t audioBytes = 0;        // PCM after the WAV headers
        bool endOfStream = false;
    };
    struct Synthesis {
        std::string ssml;
        std::string outputFormat;
        std::string keyHeader;
    };

    explicit CloudSpeechStandIn(nlohmann::json script);
    ~CloudSpeechStandIn();
    CloudSpeechStandIn(const CloudSpeechStandIn&) = delete;
    CloudSpeechStandIn& operator=(const CloudSpeechStandIn&) = delete;

    int Port() const { return _port; }
    std::string Endpoint() const { return "ws://127.0.0.1:" + std::to_string(_port) + "/stt/speech/universal/v2"; }
    std::string TtsEndpoint() const { return "http://127.0.0.1:" + std::to_string(_port) + "/cognitiveservices/v1"; }

    // What the clients did wrong, one line each; empty when everything was as the service wants.
    std::vector<std::string> Problems() const;
    std::vector<Connection> Connections() const;
    std::vector<Synthesis> Syntheses() const;
    // Replaces the script's key from the next request on.
    void SetKey(std::string key);
    // When each WebSocket upgrade request arrived, refused ones included.
    std::vector<std::chrono::steady_clock::time_point> UpgradeAttempts() const;

    // The PCM the synthesis endpoint answers for audioMs: a 440 Hz tone at 24 kHz.
    static std::string ToneBytes(int audioMs, int sampleRate = 24000);

private:
    void Accept();
    void Serve(int fd);
    void Problem(std::string text);

    nlohmann::json _script;
    int _listen = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;
    mutable std::mutex _mutex;
    std::vector<std::thread> _workers;
    std::vector<int> _sockets;
    std::vector<std::string> _problems;
    std::vector<Connection> _connections;
    std::vector<Synthesis> _syntheses;
    std::vector<std::chrono::steady_clock::time_point> _upgradeAttempts;
    std::optional<std::string> _key;
    int _turnsServed = 0;
};

} // namespace parlivo::test
