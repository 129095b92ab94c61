/*
 * Plays a speech service on a loopback port by following a JSON script, and notes what its clients
 * send and where they break the protocol. One thread accepts connections and gives each its own
 * worker, which answers a single HTTP request or holds a WebSocket conversation. In a
 * conversation, speech.config and speech.context messages set up a turn, audio messages advance
 * its clock, and scripted results go out once enough audio has arrived. The script is read by the
 * workers, while the recorded requests, connections, problems and the turn counter are shared
 * under one mutex. Destruction stops the acceptor first and the workers after it.
 */
#include "support/CloudSpeechStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <stdexcept>

#include "platform/Asio.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace parlivo::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// The whole string has to match, so 31 or 33 digits fail, and so does a GUID written with dashes.
bool IsRequestId(const std::string& id) { return std::regex_match(id, std::regex("[0-9A-Fa-f]{32}")); }

// Returns the first match exactly as sent, without percent-decoding. A name without "=" gives the
// same empty result as a missing name.
std::string QueryValue(const std::string& target, const std::string& name) {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    std::size_t pos = 0;
    // The bound includes size() so that a trailing "&" yields one last empty pair; substr at
    // exactly size() is still valid.
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        auto pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return {};
}

// Header lookup is case-sensitive because the map compares plain strings. When ok is false,
// headers read before the bad line are still present.
struct Parsed {
    std::map<std::string, std::string> headers; // names as sent
    std::string body;
    bool ok = false;
};

// Expects a block whose last line still has its CRLF and which holds no blank line. A repeated
// header keeps its last value, and an empty block counts as well formed.
Parsed ParseHeaders(const std::string& block) {
    Parsed p;
    std::size_t pos = 0;
    while (pos < block.size()) {
        auto end = block.find("\r\n", pos);
        if (end == std::string::npos) return p; // every header line ends in CRLF
        auto line = block.substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(": ");
        if (colon == std::string::npos) return p;
        p.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    p.ok = true;
    return p;
}

// Builds the same layout that the read loop in Serve() takes apart: headers, a blank line, then
// JSON.
std::string Message(const std::string& path, const std::string& requestId, const json& body) {
    return "Path: " + path + "\r\nX-RequestId: " + requestId + "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" +
           body.dump();
}

// Reads a little-endian value; the caller must make sure that four bytes exist at the offset. The
// casts to unsigned char stop bytes above 0x7F from sign-extending, and the top byte is widened
// before its shift so it cannot run into the sign bit of an int. Bytes 80 3E 00 00 give 0x3E80,
// which is 16000.
std::uint32_t U32(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8 |
           static_cast<unsigned char>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::uint16_t U16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

} // namespace

// The socket is bound and listening before the constructor returns, so a client may connect to the
// port at once.
CloudSpeechStandIn::CloudSpeechStandIn(json script) : _script(std::move(script)) {
    _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroing the address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listen, 16) != 0) {
        throw std::runtime_error("the speech stand-in cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    _acceptor = std::thread([this] { Accept(); });
}

// The order matters. The flag is set before the shutdown wakes accept4, so Accept() sees it and
// returns. The listening descriptor is closed after the join, so its number cannot be reused while
// the acceptor still holds it. With the acceptor gone, no further workers can appear.
CloudSpeechStandIn::~CloudSpeechStandIn() {
    _stopping = true;
    ::shutdown(_listen, SHUT_RDWR);
    if (_acceptor.joinable()) _acceptor.join();
    ::close(_listen);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
        for (int fd : _sockets) ::shutdown(fd, SHUT_RDWR);
        workers.swap(_workers);
    }
    // Joined after the lock is released, because a worker that is still finishing may need _mutex
    // to record something.
    for (auto& w : workers) w.join();
}

// A failed accept is retried unless destruction has begun. The descriptor and its worker are
// stored under one lock, and Serve() takes over the descriptor.
void CloudSpeechStandIn::Accept() {
    while (!_stopping) {
        int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (_stopping) return;
            continue;
        }
        std::lock_guard lock(_mutex);
        _sockets.push_back(fd);
        _workers.emplace_back([this, fd] { Serve(fd); });
    }
}

// Takes _mutex itself, so it must not be called from a block that already holds it, including the
// callbacks given to record() in Serve().
void CloudSpeechStandIn::Problem(std::string text) {
    std::lock_guard lock(_mutex);
    _problems.push_back(std::move(text));
}

// This and the other getters return copies made under the lock, so they can be called while
// workers are still recording.
std::vector<std::string> CloudSpeechStandIn::Problems() const {
    std::lock_guard lock(_mutex);
    return _problems;
}
std::vector<CloudSpeechStandIn::Connection> CloudSpeechStandIn::Connections() const {
    std::lock_guard lock(_mutex);
    return _connections;
}
// Takes precedence over the script's "key". Serve() reads the key once per connection, so a
// WebSocket that is already open is not affected.
void CloudSpeechStandIn::SetKey(std::string key) {
    std::lock_guard lock(_mutex);
    _key = std::move(key);
}
// Holds refused attempts too, since Serve() notes the time before it checks the key.
std::vector<std::chrono::steady_clock::time_point> CloudSpeechStandIn::UpgradeAttempts() const {
    std::lock_guard lock(_mutex);
    return _upgradeAttempts;
}
std::vector<CloudSpeechStandIn::Synthesis> CloudSpeechStandIn::Syntheses() const {
    std::lock_guard lock(_mutex);
    return _syntheses;
}

// Makes a 440 Hz sine as headerless 16-bit little-endian mono. 300 ms at 16000 Hz gives 16000 *
// 300 / 1000 = 4800 samples, or 9600 bytes. The peak of 8000 fits well inside 16 bits.
std::string CloudSpeechStandIn::ToneBytes(int audioMs, int sampleRate) {
    std::string out;
    auto samples = static_cast<std::size_t>(sampleRate) * audioMs / 1000;
    for (std::size_t i = 0; i < samples; ++i) {
        auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / sampleRate));
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return out;
}

// Runs on the connection's own thread with blocking calls. Network errors land in ec instead of
// being thrown, and a failed read ends the worker.
void CloudSpeechStandIn::Serve(int fd) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    // From here the socket object owns the descriptor and closes it when destroyed.
    socket.assign(tcp::v4(), fd, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    std::string target(request.target());
    std::string key(request["Ocp-Apim-Subscription-Key"]);
    if (key.empty()) key = QueryValue(target, "Ocp-Apim-Subscription-Key");
    std::string authorization(request[http::field::authorization]);
    std::string expectedKey;
    {
        std::lock_guard lock(_mutex);
        expectedKey = _key ? *_key : _script.value("key", std::string());
    }
    // Three ways in: no key is expected, the key matches, or the bearer token is the one
    // issueToken hands out. With the key "abc" that token is "token-for-abc".
    bool authorized = expectedKey.empty() || key == expectedKey || authorization == "Bearer token-for-" + expectedKey;

    // Shuts the connection down after the reply, so each connection carries one plain request. The
    // body is set before prepare_payload(), which derives Content-Length from it.
    auto answer = [&](int status, std::string body, std::string type = "text/plain") {
        http::response<http::string_body> response{static_cast<http::status>(status), 11};
        response.set(http::field::content_type, type);
        response.body() = std::move(body);
        response.prepare_payload();
        http::write(socket, response, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    };

    if (!websocket::is_upgrade(request)) {
        if (request.method() != http::verb::post) return answer(405, "only POST");
        if (target.starts_with("/sts/v1.0/issueToken")) {
            if (!authorized) return answer(401, "Access denied due to invalid subscription key.");
            return answer(200, "token-for-" + expectedKey);
        }
        if (!target.starts_with("/cognitiveservices/v1")) return answer(404, "no such endpoint");
        Synthesis s;
        s.ssml = request.body();
        s.outputFormat = std::string(request["X-Microsoft-OutputFormat"]);
        s.keyHeader = std::string(request["Ocp-Apim-Subscription-Key"]);
        {
            // Stored before the key check and the scripted delay, so refused and still pending
            // requests show up in Syntheses().
            std::lock_guard lock(_mutex);
            _syntheses.push_back(s);
        }
        if (!authorized) return answer(401, "Access denied due to invalid subscription key.");
        // These checks only record problems; the request still gets its scripted answer.
        if (request[http::field::content_type] != "application/ssml+xml") Problem("synthesis: Content-Type is not application/ssml+xml");
        if (request[http::field::user_agent].empty()) Problem("synthesis: no User-Agent");
        if (s.outputFormat.empty()) Problem("synthesis: no X-Microsoft-OutputFormat");
        if (!s.ssml.starts_with("<speak")) Problem("synthesis: the body is not an SSML document");
        auto synthesis = _script.value("synthesis", json::object());
        if (int delay = synthesis.value("delayMs", 0); delay > 0) {
            // Waits in 10 ms steps so that destruction is not held up for the whole delay. A delay
            // of 25 takes three steps.
            for (int waited = 0; waited < delay && !_stopping; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int status = synthesis.value("status", 200);
        if (status != 200) return answer(status, synthesis.value("body", std::string("error")));
        return answer(200, ToneBytes(synthesis.value("audioMs", 300)), "audio/basic");
    }

    {
        std::lock_guard lock(_mutex);
        _upgradeAttempts.push_back(std::chrono::steady_clock::now());
    }
    if (!authorized) return answer(401, "Access denied due to invalid subscription key.");
    // Absent or 0 lets the upgrade go ahead; another value becomes the HTTP status of the refusal.
    if (int status = _script.value("openStatus", 0); status) return answer(status, "refused by the script");

    // The socket is moved away here, so answer(), which refers to it, must not be used below.
    websocket::stream<tcp::socket> ws(std::move(socket));
    // Allows 64 MiB for one incoming message; a longer one fails the read and ends the connection.
    ws.read_message_max(64u << 20);
    ws.accept(request, ec);
    if (ec) return;
    std::size_t index;
    {
        std::lock_guard lock(_mutex);
        // An index is kept rather than a reference, because other connections may grow the vector
        // and move its elements.
        index = _connections.size();
        Connection c;
        c.target = target;
        c.keyHeader = std::string(request["Ocp-Apim-Subscription-Key"]);
        c.authorization = authorization;
        _connections.push_back(c);
    }
    // The change runs with _mutex held and should stay short.
    auto record = [&](auto&& change) {
        std::lock_guard lock(_mutex);
        change(_connections[index]);
    };
    auto send = [&](const std::string& text) {
        ws.text(true);
        ws.write(asio::buffer(text), ec);
    };

    const json turns = _script.value("turns", json::array());
    bool configSeen = false;
    int turnCount = 0;
    // Stays an empty object until the first speech.context, which means no utterances and no
    // scripted ending.
    json turn = json::object();
    std::string requestId;
    bool headerNext = false; // the next audio message of the turn must carry the WAV header
    bool silent = false;
    std::uint64_t turnBytes = 0;      // PCM of this turn
    std::size_t nextUtterance = 0;
    // Where the next utterance begins on the turn's audio timeline: the sum of audioMs of those
    // already spoken.
    std::uint64_t utteranceStartMs = 0;
    bool turnFinished = false;

    auto utterances = [&]() { return turn.value("utterances", json::array()); };
    // Sends one utterance as its partial results followed by the final one, then moves the
    // timeline on. The "response" form wraps the recognition inside a translation.response
    // message; the default form nests the translation inside the recognition.
    auto speak = [&](const json& u) {
        auto ms = u.value("audioMs", 500);
        // Offsets and durations count 100 ns units, 10000 per millisecond, so 500 ms becomes
        // 5000000.
        auto offset = utteranceStartMs * 10000;
        auto duration = static_cast<std::uint64_t>(ms) * 10000;
        auto translations = json::array();
        // Kept in a named variable because items() refers to the object it iterates over, and a
        // temporary would be gone during the loop.
        const json given = u.value("translations", json::object());
        for (auto& [language, text] : given.items()) {
            translations.push_back({{"Language", language}, {"Text", text}});
        }
        auto withLanguage = [&](json body) {
            if (u.contains("language")) body["PrimaryLanguage"] = {{"Language", u["language"]}, {"Confidence", "High"}};
            return body;
        };
        bool responseForm = u.value("form", std::string("phrase")) == "response";
        if (nextUtterance == 0) send(Message("speech.startDetected", requestId, {{"Offset", offset}}));
        for (auto& partial : u.value("partials", json::array())) {
            auto hyp = withLanguage({{"Text", partial}, {"Offset", offset}, {"Duration", duration / 2}});
            if (responseForm) {
                send(Message("translation.response", requestId,
                             {{"SpeechHypothesis", hyp}, {"TranslationStatus", "Success"}, {"Translations", translations}}));
            } else {
                hyp["Translation"] = {{"TranslationStatus", "Success"}, {"Translations", translations}};
                send(Message("translation.hypothesis", requestId, hyp));
            }
        }
        auto status = u.value("status", std::string("Success"));
        auto phrase = withLanguage({{"RecognitionStatus", status}, {"Offset", offset}, {"Duration", duration}});
        if (status == "Success") {
            phrase["Text"] = u.value("text", std::string());
            phrase["DisplayText"] = u.value("text", std::string());
        }
        json translation = {{"TranslationStatus", u.value("translationStatus", std::string("Success"))},
                            {"Translations", translations}};
        if (u.contains("failureReason")) translation["FailureReason"] = u["failureReason"];
        if (responseForm) {
            json body = translation;
            body["SpeechPhrase"] = phrase;
            send(Message("translation.response", requestId, body));
        } else {
            // Without Success this form leaves out the translation, while the response form above
            // carries it with every status.
            if (status == "Success") phrase["Translation"] = translation;
            send(Message("translation.phrase", requestId, phrase));
        }
        utteranceStartMs += static_cast<std::uint64_t>(ms);
        ++nextUtterance;
    };
    // Plays every utterance whose audio has arrived; returns false once the socket is closed.
    auto play = [&](bool endOfStream) -> bool {
        // A silent turn sends nothing even at the end of the stream, and a finished turn ignores
        // later audio.
        if (silent || turnFinished) return true;
        auto list = utterances();
        while (nextUtterance < list.size()) {
            // 16 kHz 16-bit mono is 32 bytes per millisecond. With utterances of 500 and 300 ms,
            // the first is spoken once 16000 bytes have arrived and the second at 25600.
            auto need = (utteranceStartMs + static_cast<std::uint64_t>(list[nextUtterance].value("audioMs", 500))) * 32;
            // The end of the stream releases the remaining utterances even when their audio never
            // came in full.
            if (turnBytes < need && !endOfStream) return true;
            speak(list[nextUtterance]);
        }
        auto end = turn.value("end", std::string("none"));
        // A client that ends its stream gets a regular turn end in place of the scripted ending.
        if (endOfStream) end = "turn.end";
        if (end == "none") return true;
        // Set before the ending is sent, so each turn ends at most once. Endings other than
        // "close" leave the connection open for another speech.context.
        turnFinished = true;
        if (end == "turn.end") {
            send(Message("speech.endDetected", requestId, {{"Offset", utteranceStartMs * 10000}}));
            send(Message("turn.end", requestId, json::object()));
        } else if (end == "close") {
            ws.close(websocket::close_reason(static_cast<websocket::close_code>(turn.value("closeCode", 1000)),
                                             turn.value("closeReason", std::string())),
                     ec);
            return false;
        } else if (end == "malformed") {
            send("this frame has no headers at all");
        } else if (end == "oversized") {
            // The default is 2 MiB of text, 2097152 characters, before the JSON and headers around
            // it.
            std::string text(static_cast<std::size_t>(turn.value("oversizedBytes", 2 << 20)), 'x');
            send(Message("translation.hypothesis", requestId, {{"Text", text}, {"Offset", 0}, {"Duration", 0}}));
        } else if (end == "unknown") {
            send(Message("something.unheard.of", requestId, {{"x", 1}}));
            send(Message("speech.endDetected", requestId, {{"Offset", utteranceStartMs * 10000}}));
            send(Message("turn.end", requestId, json::object()));
        }
        return true;
    };

    while (!_stopping) {
        // A fresh buffer for each message, because read() appends to what the buffer already
        // holds.
        beast::flat_buffer frame;
        ws.read(frame, ec);
        if (ec) return;
        auto data = beast::buffers_to_string(frame.data());
        if (ws.got_text()) {
            auto split = data.find("\r\n\r\n");
            if (split == std::string::npos) {
                Problem("a text message without the blank line after its headers");
                continue;
            }
            // The cut at split + 2 keeps the CRLF of the last header, which ParseHeaders() insists
            // on. For "Path: a" followed by the blank line and "{}", split is 7, the header block
            // is 9 characters and the body starts at 11.
            auto parsed = ParseHeaders(data.substr(0, split + 2));
            auto body = data.substr(split + 4);
            auto path = parsed.headers["Path"];
            auto id = parsed.headers["X-RequestId"];
            // Bad headers are recorded but the message is still handled; a missing blank line or a
            // body that is not JSON drops it.
            if (!parsed.ok || path.empty()) Problem("a text message with malformed headers");
            if (!IsRequestId(id)) Problem(path + ": X-RequestId is not 32 hex digits: " + id);
            if (parsed.headers["X-Timestamp"].empty()) Problem(path + ": no X-Timestamp");
            if (parsed.headers["Content-Type"].find("application/json") == std::string::npos) Problem(path + ": Content-Type is not JSON");
            json j = json::parse(body, nullptr, false);
            if (j.is_discarded()) {
                Problem(path + ": the body is not JSON");
                continue;
            }
            if (path == "speech.config") {
                configSeen = true;
                if (!j.contains("context")) Problem("speech.config has no context");
                record([&](Connection& c) { c.configs.push_back(j); });
            } else if (path == "speech.context") {
                if (!configSeen) Problem("speech.context before speech.config");
                if (!j.contains("phraseDetection")) Problem("speech.context has no phraseDetection");
                record([&](Connection& c) {
                    c.contexts.push_back(j);
                    c.requestIds.push_back(id);
                });
                // Compared before the assignment below, while requestId still belongs to the
                // previous turn.
                if (id == requestId) Problem("speech.context reuses the request id of the previous turn");
                requestId = id;
                {
                    std::lock_guard lock(_mutex);
                    // The counter is shared by the connections, so a client that reconnects goes
                    // on with the next scripted turn instead of starting over.
                    turnCount = _turnsServed++;
                }
                // The last scripted turn repeats once the list runs out: with two turns, a
                // turnCount of 3 uses index 1.
                turn = turns.empty() ? json::object() : turns[std::min<std::size_t>(turnCount, turns.size() - 1)];
                silent = turn.value("silent", false);
                headerNext = true;
                // Progress starts from zero with each speech.context, even if the previous turn
                // had not finished.
                turnBytes = 0;
                nextUtterance = 0;
                utteranceStartMs = 0;
                turnFinished = false;
                if (!silent) send(Message("turn.start", requestId, {{"context", {{"serviceTag", "standin-" + std::to_string(turnCount + 1)}}}}));
            } else if (path != "telemetry") {
                Problem("an unexpected text message on " + path);
            }
            continue;
        }
        if (data.size() < 2) {
            Problem("a binary message shorter than its header length");
            continue;
        }
        // The first two bytes give the header length in big-endian order. Bytes 00 50 mean 80
        // bytes of headers, with the audio starting at byte 82.
        std::size_t length = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
        if (2 + length > data.size()) {
            Problem("a binary message whose header length runs past its end");
            continue;
        }
        auto parsed = ParseHeaders(data.substr(2, length));
        auto payload = data.substr(2 + length);
        if (!parsed.ok || parsed.headers["Path"] != "audio") {
            Problem("a binary message that is not audio");
            continue;
        }
        if (parsed.headers["X-RequestId"] != requestId) Problem("audio with a request id other than the turn's");
        if (requestId.empty()) Problem("audio before speech.context");
        if (headerNext) {
            headerNext = false;
            if (parsed.headers["Content-Type"] != "audio/x-wav") Problem("the first audio message is not audio/x-wav");
            // The size test comes first so that the fixed-offset reads after it stay inside the
            // payload. They check for PCM format 1, one channel, 16000 samples and 32000 bytes a
            // second, 2-byte frames and 16 bits.
            if (payload.size() < 44 || payload.substr(0, 4) != "RIFF" || payload.substr(8, 8) != "WAVEfmt " ||
                U16(payload, 20) != 1 || U16(payload, 22) != 1 || U32(payload, 24) != 16000 || U32(payload, 28) != 32000 ||
                U16(payload, 32) != 2 || U16(payload, 34) != 16) {
                Problem("the first audio message does not start with a 16 kHz 16-bit mono WAV header");
            } else {
                // Sound sent along with the header counts at once: a payload of 3244 bytes adds
                // 3200, or 100 ms.
                auto pcm = payload.size() - 44;
                turnBytes += pcm;
                record([&](Connection& c) { c.audioBytes += pcm; });
            }
            if (!play(false)) return;
            continue;
        }
        // An empty payload marks the end of the stream, but only after the turn's first audio
        // message, which is judged as a WAV header above.
        if (payload.empty()) {
            record([&](Connection& c) { c.endOfStream = true; });
            if (!play(true)) return;
            continue;
        }
        if (payload.size() % 2) Problem("audio message with an odd byte count");
        turnBytes += payload.size();
        record([&](Connection& c) { c.audioBytes += payload.size(); });
        if (!play(false)) return;
    }
}

} // namespace parlivo::test
