// The cloud engine's recognition with translation: one WebSocket session per recognizer on
// an io_context of its own thread. Every server message is parsed here; events are raised
// on that thread.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/Asio.h"
#include "platform/engine/Log.h"
#include "platform/http/HttpClient.h"
#include "platform/speech/CloudSocket.h"
#include "platform/speech/CloudSpeech.h"
#include "platform/text/Json.h"

namespace parlivo::platform::speech {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t ChunkBytes = 3200; // 100 ms of 16 kHz 16-bit mono
constexpr std::uint64_t BytesPerSecond = 32000;
constexpr std::size_t MaxReplayBytes = 60 * BytesPerSecond;

// Converts a time on the service's scale into a byte offset of the stream. The multiplication
// comes first so fractions of a second survive the integer division: half a second gives 16000
// bytes. Clearing the lowest bit rounds down to an even offset, so a cut made there does not split
// a 16-bit sample; 16001 becomes 16000.
std::uint64_t TicksToBytes(std::uint64_t ticks) {
    auto bytes = ticks * BytesPerSecond / TicksPerSecond;
    return bytes & ~std::uint64_t{1};
}
// The inverse of TicksToBytes apart from rounding; it turns the start of a turn into time, so that
// 64000 bytes become two seconds' worth of ticks.
std::uint64_t BytesToTicks(std::uint64_t bytes) { return bytes * TicksPerSecond / BytesPerSecond; }

// Percent-encodes all but letters, digits and the four marks tested below, byte by byte, so
// "de,fr" becomes "de%2Cfr". The loop variable is unsigned because std::isalnum needs a
// non-negative value and the shifted byte indexes hex, which a negative char would take out of
// range.
std::string UrlEncode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// How one connection ended.
struct ConnectionEnd {
    enum Kind { Stopped, Finished, Cancel, Retry } kind = Stopped;
    CancellationReason reason = CancellationReason::Error;
    CancellationErrorCode code = CancellationErrorCode::NoError;
    std::string details;
};

// Builds an ending that is not retried. The normal end of the audio takes this way too, with the
// reason EndOfStream and the code NoError, so not each Cancel is a failure.
ConnectionEnd Cancel(CancellationErrorCode code, std::string details, CancellationReason reason = CancellationReason::Error) {
    return {ConnectionEnd::Cancel, reason, code, std::move(details)};
}

// Run hosts the coroutine Session, which opens a socket and hands it to Converse; Converse reads
// while Pump writes. They share one io_context run by one thread, so _unacked and the Connection
// need no lock, but either side may change them whenever the other is suspended at a co_await.
class CloudRecognizer final : public ThreadedRecognizer {
public:
    CloudRecognizer(RecognitionSettings settings, std::shared_ptr<PushAudioInputStream> stream)
        : ThreadedRecognizer(std::move(settings), std::move(stream)), _options(GetCloudOptions()) {}
    // Run works with the members of this class on the recognizer's thread, so Shutdown is called
    // here, before they are destroyed, and not left to the base class, whose destructor runs after
    // they are gone.
    ~CloudRecognizer() override { Shutdown(); }

protected:
    void Run() override;

private:
    // State of a single socket. What has to outlive a reconnect, such as the audio not yet
    // acknowledged, is kept in the recognizer instead.
    struct Connection;

    std::string Url() const;
    std::string ContextBody() const;
    std::string ConfigBody() const;
    asio::awaitable<ConnectionEnd> Session();
    asio::awaitable<ConnectionEnd> Converse(std::shared_ptr<Connection> c, CloudSocket& ws);
    asio::awaitable<void> Pump(std::shared_ptr<Connection> c, CloudSocket& ws);
    // Returns a set ConnectionEnd when the message ends the connection.
    std::optional<ConnectionEnd> Handle(Connection& c, const SocketMessage& message);
    TranslationRecognitionResult ResultFrom(const ServiceMessage& message, ResultReason reason, bool withTranslations) const;

    CloudOptions _options;
    // Kept outside Connection so that a reconnect does not raise the session-started event a
    // second time.
    bool _sessionStartedRaised = false;

    // Audio of the session: bytes read from the stream since the last acknowledged byte.
    std::deque<std::uint8_t> _unacked;
    // Grows by exactly the number of bytes erased from the front of _unacked; the two must change
    // together, or replayed audio gets wrong time offsets.
    std::uint64_t _ackedPosition = 0; // stream byte offset of _unacked.front()
    // Stays set across turns and reconnects: a new connection then replays what is left in
    // _unacked and sends the end marker again without reading the stream.
    bool _streamEnded = false;
};

// Shared by Converse and Pump and created anew for each attempt to connect. The defaults make Pump
// begin with the configuration and a new turn.
struct CloudRecognizer::Connection {
    std::string requestId;
    bool configSent = false;
    bool turnNeeded = true;     // speech.context + WAV header to send
    // True from the sending of speech.context until the service starts or ends the turn; Pump
    // measures this wait from contextSentAt.
    bool awaitingTurnStart = false;
    bool endOfStreamSent = false;
    // Set by Converse when it stops reading. Pump then leaves its loops, and a write that fails
    // afterwards is no longer recorded as a lost connection.
    bool done = false;
    // Set when Pump's coroutine ends. Converse waits for it because Pump holds only a reference to
    // the socket.
    bool pumpDone = false;
    std::uint64_t turnStart = 0; // stream byte offset of the current turn's first audio byte
    // Also the index in _unacked of the next byte to send. Whoever erases bytes from the front
    // must lower it by as many, or audio would be skipped.
    std::size_t sentInTurn = 0;  // bytes of _unacked sent in this turn
    Clock::time_point contextSentAt{};
    Clock::time_point lastAnswer = Clock::now();
    bool unanswered = false; // audio went out since the last server message
    // Whoever sets it first decides how the connection ended: Converse and Pump both test it
    // before they write to it.
    std::optional<ConnectionEnd> end;
    // Lets Pump cancel the socket, which brings Converse back from a pending read.
    std::function<void()> close;
};

// Builds the address with its query. An endpoint in the recognizer's properties wins over the one
// in the options, and the region decides only when both are empty.
std::string CloudRecognizer::Url() const {
    auto& s = Settings();
    std::string url = _options.Endpoint;
    if (auto it = s.Properties.find("SpeechServiceConnection_Endpoint"); it != s.Properties.end() && !it->second.empty()) {
        url = it->second;
    }
    if (url.empty()) url = TranslationEndpointForRegion(s.Region);
    std::string to;
    for (auto& target : s.Targets) {
        if (!to.empty()) to += ",";
        to += ToServiceLanguage(target);
    }
    auto profanity = Settings().Properties.count("SpeechServiceResponse_ProfanityOption")
                         ? Settings().Properties.at("SpeechServiceResponse_ProfanityOption")
                         : std::string("masked");
    // With automatic detection "from" is sent empty, as the candidate languages go into the
    // speech.context message instead. A profanity option that is missing or empty counts as
    // "masked".
    std::string query = "from=" + UrlEncode(s.AutoDetect.empty() ? s.Language : std::string()) + "&to=" + UrlEncode(to) +
                        "&scenario=conversation&profanity=" + UrlEncode(profanity.empty() ? "masked" : profanity) +
                        "&stableTranslation=true";
    // An endpoint that already carries a query is extended with "&". The result therefore has a
    // "?" in either case, which Session relies on when it appends further parameters with "&".
    url += url.find('?') == std::string::npos ? "?" : "&";
    return url + query;
}

// The token of the recognizers of this process, in memory only.
struct TokenCache {
    std::mutex mutex;
    std::string key;
    std::string endpoint;
    std::string token;
    Clock::time_point fetched{};
};
TokenCache& Tokens() {
    static TokenCache cache;
    return cache;
}

// Failed opens per endpoint and key, over every recognizer of this process. Entries are
// named by a hash of the key, never the key itself.
class OpenFailures {
public:
    static OpenFailures& Instance() {
        static OpenFailures failures;
        return failures;
    }
    // How long a try at name has still to wait.
    Clock::duration WaitLeft(const std::string& name) {
        std::lock_guard lock(_mutex);
        auto it = _entries.find(name);
        if (it == _entries.end()) return Clock::duration::zero();
        // A nextTry already in the past gives a negative difference, which is raised to zero so
        // callers can simply test for a positive wait.
        return std::max(Clock::duration::zero(), it->second.nextTry - Clock::now());
    }
    // Notes a failed open; returns the wait before the next try and whether this is the first
    // refusal of the key since the last open that succeeded.
    std::pair<Clock::duration, bool> Failed(const std::string& name, bool keyRefused, const CloudOptions& options) {
        std::lock_guard lock(_mutex);
        auto& e = _entries[name];
        ++e.failures;
        // Negative settings count as zero, which means no wait.
        auto wait = std::chrono::milliseconds(std::max(0, options.RetryFirstWaitMs));
        auto ceiling = std::chrono::milliseconds(std::max(0, options.RetryMaxWaitMs));
        // The loop ends once the ceiling is reached, so a long row of failures cannot double the
        // value until it overflows.
        for (int i = 1; i < e.failures && wait < ceiling; ++i) wait *= 2;
        wait = std::min(wait, ceiling);
        e.nextTry = Clock::now() + wait;
        // The mark stays in the entry until Succeeded erases it, so a refused key is reported once
        // and not at each further try, even if other kinds of failure come between.
        bool firstRefusal = keyRefused && !e.keyRefused;
        if (keyRefused) e.keyRefused = true;
        return {wait, firstRefusal};
    }
    // Erasing the entry resets the count, the wait and the mark of a refused key together.
    void Succeeded(const std::string& name) {
        std::lock_guard lock(_mutex);
        _entries.erase(name);
    }

private:
    struct Entry {
        int failures = 0;
        Clock::time_point nextTry{};
        bool keyRefused = false;
    };
    std::mutex _mutex;
    std::map<std::string, Entry> _entries;
};

// Gives the cached token if it belongs to this key and endpoint and is younger than lifetimeMs,
// else asks the endpoint for a new one. Without a token it returns nullopt and describes the
// failure in problem and status. These are references into the caller's coroutine, which stays
// suspended until this one is done.
asio::awaitable<std::optional<std::string>> FetchToken(const std::string& key, const std::string& endpoint, int lifetimeMs,
                                                        std::string& problem, int& status) {
    {
        auto& cache = Tokens();
        // The inner block releases the lock before the first co_await. Held over a suspension, it
        // would block the threads of other recognizers for the length of a request.
        std::lock_guard lock(cache.mutex);
        if (cache.key == key && cache.endpoint == endpoint && !cache.token.empty() &&
            Clock::now() - cache.fetched < std::chrono::milliseconds(lifetimeMs)) {
            co_return cache.token;
        }
    }
    http::Request request;
    request.url = endpoint;
    request.headers = {{"Ocp-Apim-Subscription-Key", key}, {"Content-Type", "application/x-www-form-urlencoded"}};
    request.timeoutSeconds = 10;
    // The answer lands on a pool that outlives every recognizer and is polled from here, so a
    // recognizer stopped meanwhile leaves nothing behind that would touch its io_context.
    struct Pending {
        std::mutex mutex;
        std::optional<http::Response> response;
    };
    // The callback owns a share of this object, so it can still store its answer after the waiting
    // coroutine has been destroyed.
    auto pending = std::make_shared<Pending>();
    // Created once and never deleted, so the executor given to the client remains valid for the
    // life of the process.
    static auto* pool = new asio::thread_pool(1);
    http::HttpClient::Instance().Start(std::move(request), pool->get_executor(), [pending](http::Response r) {
        std::lock_guard lock(pending->mutex);
        pending->response = std::move(r);
    });
    asio::steady_timer poll(co_await asio::this_coro::executor);
    http::Response response;
    // Looks for the answer every 10 ms and leaves the thread free for other handlers in between.
    // The loop has no limit of its own and ends only when the callback has delivered a response,
    // be it a failed one.
    while (true) {
        {
            std::lock_guard lock(pending->mutex);
            if (pending->response) {
                response = std::move(*pending->response);
                break;
            }
        }
        poll.expires_after(std::chrono::milliseconds(10));
        boost::system::error_code ignored;
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Zero stands for no HTTP answer at all; Session counts only a 401 as a refused key.
    status = response.Received() ? response.status : 0;
    // An empty body fails even with status 200, since there would be no token to send.
    if (!response.Received() || response.status != 200 || response.body.empty()) {
        problem = "Unable to contact server. StatusCode: " + std::to_string(response.status) + ", the token endpoint " +
                  (response.Received() ? "refused the key" : std::string("failed: ") + response.error);
        co_return std::nullopt;
    }
    auto& cache = Tokens();
    // Two recognizers may have fetched at the same time, in which case the later answer stays in
    // the cache. The returned copy is made while the lock is still held.
    std::lock_guard lock(cache.mutex);
    cache.key = key;
    cache.endpoint = endpoint;
    cache.token = response.body;
    cache.fetched = Clock::now();
    co_return cache.token;
}

// Body of the speech.config message, which Pump sends once per connection. The format given here,
// 16 kHz, 16 bits and one channel, has to agree with BytesPerSecond, on which the offset
// arithmetic rests.
std::string CloudRecognizer::ConfigBody() const {
    text::OrderedJson j;
    j["context"]["system"] = {{"name", "SpeechSDK"}, {"version", "1.0.0"}, {"build", "C++"}, {"lang", "C++"}};
    j["context"]["os"] = {{"platform", "Linux"}, {"name", "Parlivo"}, {"version", "1"}};
    j["context"]["audio"]["source"] = {{"bitspersample", 16}, {"channelcount", 1}, {"connectivity", "Unknown"},
                                       {"manufacturer", "Speech SDK"}, {"model", "PushStream"},
                                       {"samplerate", 16000}, {"type", "Stream"}};
    j["recognition"] = "conversation";
    return text::Dump(j);
}

// Body of the speech.context message, sent at the start of each turn. A fixed source language goes
// into phraseDetection; with automatic detection that field is left out and languageId lists the
// candidates.
std::string CloudRecognizer::ContextBody() const {
    auto& s = Settings();
    auto profanityIt = s.Properties.find("SpeechServiceResponse_ProfanityOption");
    std::string profanity = profanityIt == s.Properties.end() || profanityIt->second.empty() ? "masked" : profanityIt->second;
    // Turns "masked" into "Masked", the spelling used in this message, while the query takes the
    // option as it is. Index 0 exists because an empty option was replaced just above.
    profanity[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(profanity[0])));
    text::OrderedJson j;
    j["phraseDetection"]["mode"] = "Conversation";
    j["phraseDetection"]["onSuccess"] = {{"action", "Translate"}};
    j["phraseDetection"]["onInterim"] = {{"action", "Translate"}};
    if (s.AutoDetect.empty()) j["phraseDetection"]["language"] = s.Language;
    j["phraseDetection"]["enrichment"] = {{"profanity", profanity}};
    if (!s.AutoDetect.empty()) {
        j["languageId"] = {{"languages", s.AutoDetect},
                           {"mode", "DetectContinuous"},
                           {"onSuccess", {{"action", "Recognize"}}},
                           {"onUnknown", {{"action", "None"}}},
                           {"priority", "PrioritizeLatency"}};
    }
    std::vector<std::string> targets;
    for (auto& t : s.Targets) targets.push_back(ToServiceLanguage(t));
    j["translation"] = {{"onPassthrough", {{"action", "None"}}},
                        {"onSuccess", {{"action", "None"}}},
                        {"output", {{"includePassThroughResults", true}, {"interimResults", {{"mode", "Always"}}}}},
                        {"targetLanguages", targets}};
    // The shape of phraseOutput depends on the mode: an empty object for a fixed language, result
    // types of "None" for automatic detection.
    if (s.AutoDetect.empty()) {
        j["phraseOutput"] = text::OrderedJson::object();
    } else {
        j["phraseOutput"] = {{"interimResults", {{"resultType", "None"}}}, {"phraseResults", {{"resultType", "None"}}}};
    }
    return text::Dump(j);
}

// Body of the recognizer's thread. It blocks in io.run until the session has ended or the
// recognizer is stopping, and raises the canceled event only after the loop has returned.
void CloudRecognizer::Run() {
    asio::io_context io;
    std::optional<ConnectionEnd> outcome;
    asio::co_spawn(io, Session(), [&](std::exception_ptr error, ConnectionEnd end) {
        // An exception that leaves the coroutine becomes an ordinary cancellation, so the
        // application hears of it through the same event.
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                end = Cancel(CancellationErrorCode::RuntimeError, std::string("speech session failed: ") + e.what());
            }
        }
        outcome = std::move(end);
        // Needed because the watch timer below keeps arming itself and io.run would otherwise not
        // return.
        io.stop();
    });
    // The stop of the recognizer ends the thread whatever the socket is doing.
    auto watch = std::make_shared<asio::steady_timer>(io);
    // The function refers to itself to start the next wait, so it must stay alive while io.run is
    // working. It checks for a stop every 20 ms.
    std::function<void()> arm = [&, watch] {
        watch->expires_after(std::chrono::milliseconds(20));
        watch->async_wait([&](const boost::system::error_code& ec) {
            if (ec) return;
            if (IsStopping()) {
                // Ends the loop while the coroutines are still suspended; they are destroyed along
                // with io. outcome stays empty, so a stop raises no canceled event.
                io.stop();
                return;
            }
            arm();
        });
    };
    arm();
    io.run();
    if (outcome && outcome->kind == ConnectionEnd::Cancel) {
        // The end of the audio also arrives as Cancel, but with another reason, and is not worth a
        // warning.
        if (outcome->reason == CancellationReason::Error) {
            Log::Warning("== cloud recognition canceled: " + std::string(ToString(outcome->code)) + " " + outcome->details);
        }
        RaiseCanceled(outcome->reason, outcome->code, outcome->details);
    }
}

// Connects and hands the socket to Converse, again and again as long as that ends with Retry. Only
// a connection that had been opened is retried here: a failed open ends the session at once, and
// the wait it leaves behind applies to the next recognizer with the same name.
asio::awaitable<ConnectionEnd> CloudRecognizer::Session() {
    auto url = Url();
    auto endpoint = ParseEndpoint(url);
    if (!endpoint) co_return Cancel(CancellationErrorCode::ConnectionFailure, "Unable to contact server. " + endpoint.error().text);
    int reconnects = 0;
    std::string lastProblem;
    auto executor = co_await asio::this_coro::executor;
    // The query is cut off because it varies with the languages; recognizers for the same host,
    // port, path and key thus share one entry whatever they translate.
    const std::string failuresName = endpoint->host + ":" + endpoint->port + endpoint->target.substr(0, endpoint->target.find('?')) +
                                     "#" + std::to_string(std::hash<std::string>{}(Settings().Key));
    // A failed open is noted before the session is canceled, so the recognizer built after it waits.
    auto failed = [&](ConnectionEnd end, int status) {
        bool refused = status == 401;
        auto [wait, firstRefusal] = OpenFailures::Instance().Failed(failuresName, refused, _options);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
        if (firstRefusal) {
            Log::Warning("== cloud recognition: the service refused the key (StatusCode: " + std::to_string(status) +
                         "); trying again after " + std::to_string(ms) + " ms, then less often up to every " +
                         std::to_string(_options.RetryMaxWaitMs) + " ms");
        }
        return end;
    };
    while (!IsStopping()) {
        // The wait comes from earlier failures, possibly those of other recognizers. A stop during
        // it is noticed by the timer in Run, and the check afterwards covers one that comes just
        // as the pause ends.
        if (auto wait = OpenFailures::Instance().WaitLeft(failuresName); wait > Clock::duration::zero()) {
            asio::steady_timer pause(executor, wait);
            boost::system::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (IsStopping()) break;
        }
        // A new Connection makes Pump send the configuration and context again and start with the
        // first unacknowledged byte.
        auto c = std::make_shared<Connection>();
        ConnectionEnd end;
        std::string token;
        // A token given as a property is used only when there is no key: a key is either exchanged
        // for a token, which overwrites this one, or sent itself.
        if (auto it = Settings().Properties.find(AuthorizationTokenProperty); it != Settings().Properties.end()) token = it->second;
        if (_options.UseToken && !Settings().Key.empty()) {
            std::string problem;
            int status = 0;
            auto endpointUrl = _options.TokenEndpoint.empty() ? TokenEndpointForRegion(Settings().Region) : _options.TokenEndpoint;
            auto fetched = co_await FetchToken(Settings().Key, endpointUrl, _options.TokenLifetimeMs, problem, status);
            if (!fetched) co_return failed(Cancel(CancellationErrorCode::AuthenticationFailure, problem), status);
            token = *fetched;
        }
        bool byKey = !Settings().Key.empty() && !_options.UseToken;
        auto connectionId = NewRequestId();
        // The same identifier goes into the query and the headers.
        auto target = endpoint->target + "&X-ConnectionId=" + connectionId;
        if (byKey) target += "&Ocp-Apim-Subscription-Key=" + UrlEncode(Settings().Key);
        else if (!token.empty()) target += "&Authorization=" + UrlEncode("Bearer " + token);
        // The key (or token) travels as a header and in the query, which the service also reads.
        Log::Info("== cloud recognition connecting to " + MaskSecrets(url.substr(0, url.find('?')) + target.substr(target.find('?'))));
        tcp::resolver resolver(executor);
        // Resolution, connection, TLS and the upgrade share one time limit.
        asio::steady_timer limit(executor);
        bool timedOut = false;
        // Empty until the socket exists. If time runs out during the resolution, the handler only
        // sets timedOut, which is tested once the resolver has answered.
        std::function<void()> abortOpen;
        limit.expires_after(std::chrono::milliseconds(_options.OpenTimeoutMs));
        limit.async_wait([&](const boost::system::error_code& ec) {
            if (ec) return;
            timedOut = true;
            if (abortOpen) abortOpen();
        });
        boost::system::error_code ec;
        auto results = co_await resolver.async_resolve(endpoint->host, endpoint->port,
                                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec || timedOut) {
            co_return failed(Cancel(CancellationErrorCode::ConnectionFailure,
                                    "Unable to contact server. StatusCode: 0, " + (timedOut ? std::string("connection timed out") : ec.message())),
                             0);
        }
        CloudSocket::Headers headers;
        if (byKey) {
            headers.emplace_back("Ocp-Apim-Subscription-Key", Settings().Key);
        } else if (!token.empty()) {
            headers.emplace_back("Authorization", "Bearer " + token);
        }
        headers.emplace_back("X-ConnectionId", connectionId);
        headers.emplace_back("User-Agent", "Parlivo");
        auto ws = endpoint->secure ? MakeTlsCloudSocket(executor, *endpoint) : MakePlainCloudSocket(executor, *endpoint);
        abortOpen = [&] { ws->Cancel(); };
        auto opened = co_await ws->Open(results, target, headers, _options.MaxMessageBytes);
        limit.cancel();
        // The function refers to the socket of this attempt and serves only the opening, so it is
        // dropped as soon as that is over.
        abortOpen = nullptr;
        // timedOut is tested as well because cancelling the socket is how the limit ends an
        // opening, and the message should then name the timeout.
        if (opened.error || timedOut) {
            // Zero if no HTTP answer came; the details then give the timeout or the socket's
            // error. Otherwise the status selects the code, and at most 200 bytes of the body are
            // quoted.
            int status = opened.status;
            auto code = CancellationErrorCode::ConnectionFailure;
            if (status == 401) code = CancellationErrorCode::AuthenticationFailure;
            if (status == 403) code = CancellationErrorCode::Forbidden;
            if (status == 429) code = CancellationErrorCode::TooManyRequests;
            if (status == 400) code = CancellationErrorCode::BadRequest;
            std::string details = "Unable to contact server. StatusCode: " + std::to_string(status) + ", ";
            if (status != 0) {
                details += opened.reason;
                if (!opened.body.empty()) details += ": " + opened.body.substr(0, 200);
            } else {
                details += timedOut ? std::string("connection timed out") : opened.error.message();
            }
            co_return failed(Cancel(code, details), status);
        }
        OpenFailures::Instance().Succeeded(failuresName);
        end = co_await Converse(c, *ws);
        if (end.kind != ConnectionEnd::Retry) co_return end;
        lastProblem = end.details;
        // The count runs over the whole session and is not reset by a good connection. With
        // MaxReconnects at 3, the fourth lost connection ends the session.
        if (++reconnects > _options.MaxReconnects) {
            co_return Cancel(CancellationErrorCode::ConnectionFailure,
                             lastProblem + " (gave up after " + std::to_string(_options.MaxReconnects) + " reconnects)");
        }
        Log::Warning("== cloud recognition reconnecting (" + std::to_string(reconnects) + "): " + lastProblem);
    }
    // Reached only when the recognizer is stopping; the default kind makes Run raise nothing.
    co_return ConnectionEnd{};
}

// Reads until the connection ends and returns the reason. It starts Pump as a second coroutine on
// the same socket and does not return before Pump is done, since Session may destroy the socket
// right after.
asio::awaitable<ConnectionEnd> CloudRecognizer::Converse(std::shared_ptr<Connection> c, CloudSocket& ws) {
    if (!_sessionStartedRaised) {
        _sessionStartedRaised = true;
        RaiseSessionStarted();
    }
    c->close = [&ws] { ws.Cancel(); };
    // The time limit for answers counts from here and not from the creation of the Connection,
    // which lies before the resolution and the handshake.
    c->lastAnswer = Clock::now();
    asio::co_spawn(co_await asio::this_coro::executor, Pump(c, ws), asio::detached);
    while (!c->done) {
        auto frame = co_await ws.Read();
        // Pump records its reason before it cancels the socket, so the failed read that follows
        // must not replace it with a broken connection.
        if (c->end) break; // the pump ended the connection (time limit, write failure)
        using End = CloudSocket::Frame::End;
        if (frame.end == End::Closed) {
            auto closeCode = frame.closeCode;
            auto& closeReason = frame.closeReason;
            // These four codes end the session, the others lead to a reconnect. For example, 1007
            // cancels with BadRequest and 1002 with ServiceError, while 1011 is retried.
            if (closeCode == 1002 || closeCode == 1003 || closeCode == 1007 || closeCode == 4000) {
                auto code = closeCode == 1007 || closeCode == 1003 ? CancellationErrorCode::BadRequest
                                                                  : CancellationErrorCode::ServiceError;
                if (closeReason.empty()) closeReason = "The service closed the connection.";
                c->end = Cancel(code, closeReason + " websocket error code: " + std::to_string(closeCode));
            } else {
                c->end = ConnectionEnd{ConnectionEnd::Retry, CancellationReason::Error, CancellationErrorCode::ConnectionFailure,
                                       "The service closed the connection" + (closeReason.empty() ? std::string() : ": " + closeReason) +
                                           " websocket error code: " + std::to_string(closeCode)};
            }
            break;
        }
        if (frame.end == End::TooBig) {
            c->end = Cancel(CancellationErrorCode::ServiceError,
                            "The service sent a message larger than " + std::to_string(_options.MaxMessageBytes) +
                                " bytes websocket error code: 1009");
            break;
        }
        // A connection lost without a closing handshake is retried, and the audio not acknowledged
        // is sent again.
        if (frame.end == End::Broken) {
            c->end = ConnectionEnd{ConnectionEnd::Retry, CancellationReason::Error, CancellationErrorCode::ConnectionFailure,
                                   "The connection to the service broke: " + frame.error + " websocket error code: 1006"};
            break;
        }
        auto message = frame.text ? ParseTextMessage(frame.data) : ParseBinaryMessage(frame.data);
        if (!message) {
            c->end = Cancel(CancellationErrorCode::ServiceError, "The service sent a malformed message websocket error code: 1007");
            break;
        }
        // Any message that could be parsed counts as a sign of life, even one that Handle then
        // drops because it belongs to an earlier turn.
        c->lastAnswer = Clock::now();
        c->unanswered = false;
        if (auto end = Handle(*c, *message)) {
            c->end = std::move(end);
            break;
        }
    }
    // Set before the socket is canceled: the cancel can make a pending write of Pump fail, and
    // that failure must not count as a lost connection.
    c->done = true;
    // Makes sure there is a value to dereference at the end.
    if (!c->end) c->end = ConnectionEnd{};
    ws.Cancel();
    // The pump may be inside a write on this socket: let it see the end before the socket goes.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (!c->pumpDone) {
        wait.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ignored;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return *c->end;
}

// Sends the configuration, then turn after turn of audio, and watches the time limits. It wakes
// every 20 ms and leaves when either side has ended the connection. Any co_await here may let
// Handle run, so flags and positions are updated before a write and tested again after it.
asio::awaitable<void> CloudRecognizer::Pump(std::shared_ptr<Connection> c, CloudSocket& ws) {
    // The destructor reports the end on each way out, an early co_return or an exception included;
    // without it Converse would wait forever.
    struct Finished {
        Connection& c;
        ~Finished() { c.pumpDone = true; }
    } finished{*c};
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Gives false if the write failed. The first failure on a live connection is stored as Retry
    // and the socket canceled, so that Converse returns from its read.
    auto send = [&](std::string data, bool binary) -> asio::awaitable<bool> {
        auto ec = co_await ws.Write(std::move(data), binary);
        if (ec && !c->done && !c->end) {
            c->end = ConnectionEnd{ConnectionEnd::Retry, CancellationReason::Error, CancellationErrorCode::ConnectionFailure,
                                   "Sending to the service failed: " + ec.message()};
            c->close();
        }
        co_return !ec;
    };
    // Room for four messages, 12800 bytes or 400 ms of audio, per read.
    std::vector<std::uint8_t> readBuffer(ChunkBytes * 4);
    while (!c->done && !c->end) {
        if (!c->configSent) {
            c->configSent = true;
            if (!co_await send(TextMessage("speech.config", NewRequestId(), "application/json", ConfigBody()), false)) co_return;
        }
        // The turn begins at the first unacknowledged byte with nothing counted as sent, so
        // whatever is in _unacked is replayed. The state is set before the writes because the
        // service's answer may be handled while they are suspended. No new turn begins once the
        // end marker is out.
        if (c->turnNeeded && !c->endOfStreamSent) {
            c->turnNeeded = false;
            c->requestId = NewRequestId();
            c->turnStart = _ackedPosition;
            c->sentInTurn = 0;
            c->awaitingTurnStart = true;
            c->contextSentAt = Clock::now();
            if (!co_await send(TextMessage("speech.context", c->requestId, "application/json", ContextBody()), false)) co_return;
            if (!co_await send(BinaryMessage("audio", c->requestId, "audio/x-wav", WavHeader()), true)) co_return;
        }
        // Take what the application pushed since the last tick.
        while (!_streamEnded) {
            auto got = Stream()->Read(readBuffer, std::chrono::milliseconds(0));
            _unacked.insert(_unacked.end(), readBuffer.begin(), readBuffer.begin() + static_cast<std::ptrdiff_t>(got.bytes));
            if (got.endOfStream) _streamEnded = true;
            if (got.bytes == 0) break;
        }
        // A service that acknowledges nothing for long does not make the replay grow without
        // bound: audio already sent beyond the last minute is let go (the recording keeps it).
        if (_unacked.size() > MaxReplayBytes) {
            // Audio not yet sent is kept even if that exceeds the limit of 1920000 bytes: with
            // 2000000 held and 50000 sent, 50000 bytes go and not 80000. turnStart is left alone
            // because the service goes on counting from the beginning of the turn.
            auto drop = std::min(_unacked.size() - MaxReplayBytes, c->sentInTurn);
            _unacked.erase(_unacked.begin(), _unacked.begin() + static_cast<std::ptrdiff_t>(drop));
            _ackedPosition += drop;
            c->sentInTurn -= drop;
        }
        // Replayed and new audio, in 100 ms messages; a short remainder waits for more, except at the end.
        while (!c->done && !c->end && !c->turnNeeded && !c->endOfStreamSent) {
            // The difference is unsigned, so the smaller value is subtracted to keep it from
            // wrapping around.
            auto left = _unacked.size() - std::min(c->sentInTurn, _unacked.size());
            // Of 5000 bytes, 3200 go out at once and 1800 wait for more audio; if the stream has
            // ended, the 1800 follow as a short last message.
            if (left == 0 || (left < ChunkBytes && !_streamEnded)) break;
            auto n = std::min(left, ChunkBytes);
            auto begin = _unacked.begin() + static_cast<std::ptrdiff_t>(c->sentInTurn);
            // Copied because Handle may erase from the front of _unacked while the write is
            // suspended, which would invalidate the iterators.
            std::string payload(begin, begin + static_cast<std::ptrdiff_t>(n));
            // Counted before the write, so that a phrase acknowledged meanwhile lowers a count
            // that includes this chunk. If the write fails, the next connection starts again from
            // zero.
            c->sentInTurn += n;
            c->unanswered = true;
            if (!co_await send(BinaryMessage("audio", c->requestId, "", payload), true)) co_return;
        }
        // An audio message without payload marks the end. It has to wait until everything held is
        // sent and no new turn is due; after it, the next end of a turn ends the session.
        if (_streamEnded && !c->endOfStreamSent && !c->turnNeeded && c->sentInTurn >= _unacked.size()) {
            c->endOfStreamSent = true;
            c->unanswered = true;
            if (!co_await send(BinaryMessage("audio", c->requestId, "", ""), true)) co_return;
        }
        auto now = Clock::now();
        auto limit = std::chrono::milliseconds(_options.TurnTimeoutMs);
        if (!c->end && ((c->awaitingTurnStart && now - c->contextSentAt > limit) || (c->unanswered && now - c->lastAnswer > limit))) {
            c->end = ConnectionEnd{ConnectionEnd::Retry, CancellationReason::Error, CancellationErrorCode::ServiceTimeout,
                                   "The service did not answer within " + std::to_string(_options.TurnTimeoutMs) + " ms"};
            // The reason is stored first; the cancel then wakes Converse, which finds it and
            // returns it to Session for a reconnect.
            c->close();
            co_return;
        }
        tick.expires_after(std::chrono::milliseconds(20));
        boost::system::error_code ec;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Fills in what does not depend on the turn. The offset is left to Handle, which has to add the
// start of the turn.
TranslationRecognitionResult CloudRecognizer::ResultFrom(const ServiceMessage& message, ResultReason reason,
                                                        bool withTranslations) const {
    TranslationRecognitionResult r;
    r.Reason = reason;
    r.Text = message.text;
    r.DurationInTicks = message.durationTicks;
    r.Language = Settings().AutoDetect.empty() ? Settings().Language : std::string();
    // A language reported by the service replaces the configured one. With automatic detection and
    // no report the field stays empty.
    if (!message.language.empty()) r.Language = FromServiceLanguage(message.language, Settings().AutoDetect);
    if (withTranslations) {
        for (auto& [code, value] : message.translations) r.Translations.emplace_back(FromServiceLanguage(code, Settings().Targets), value);
    }
    return r;
}

// Turns one server message into events and changes of state. nullopt means go on reading; a value
// ends the connection. The canceled event is not raised here but by Run, so results raised before
// such a return reach the application first.
std::optional<ConnectionEnd> CloudRecognizer::Handle(Connection& c, const SocketMessage& frame) {
    using Kind = ServiceMessage::Kind;
    auto message = ReadServiceMessage(frame);
    // Only messages of the current turn count. The identifier is put in upper case before it is
    // compared with the turn's own, and a message without one is accepted.
    if (!message.requestId.empty() && !c.requestId.empty()) {
        std::string a = message.requestId;
        for (auto& ch : a) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (a != c.requestId) return std::nullopt; // an earlier turn's late answer
    }
    const auto& path = message.path;
    switch (message.kind) {
    case Kind::TurnStart:
        c.awaitingTurnStart = false;
        return std::nullopt;
    case Kind::TurnEnd:
        c.awaitingTurnStart = false;
        // With the end marker sent, the end of the turn means all audio has been dealt with;
        // otherwise the service has merely closed a turn and the session continues with the next.
        if (c.endOfStreamSent) return Cancel(CancellationErrorCode::NoError, "", CancellationReason::EndOfStream);
        c.turnNeeded = true; // the pump sends a new context and replays what is not acknowledged
        return std::nullopt;
    case Kind::Ignored:
        // These four are expected and carry nothing used here, so they are dropped without a log
        // entry.
        if (path != "speech.startDetected" && path != "speech.endDetected" && path != "audio.metadata" &&
            path != "speech.fragment") {
            Log::Debug("== cloud recognition ignores a message on " + path);
        }
        return std::nullopt;
    case Kind::Malformed:
        return Cancel(CancellationErrorCode::ServiceError, "The service sent a malformed " + path + " message");
    case Kind::Hypothesis: {
        auto result = ResultFrom(message, ResultReason::TranslatingSpeech, true);
        // The service counts from the start of the turn, the application from the start of the
        // stream. For a turn that began at byte 64000, an offset of half a second is reported as
        // 2.5 seconds.
        result.OffsetInTicks = BytesToTicks(c.turnStart) + message.offsetTicks;
        RaiseRecognizing(std::move(result));
        return std::nullopt;
    }
    case Kind::Phrase:
        break;
    }
    auto turnOffset = BytesToTicks(c.turnStart);
    const auto& status = message.recognitionStatus;
    // The audio up to the end of this phrase is acknowledged and never replayed.
    auto endOfPhrase = c.turnStart + TicksToBytes(message.offsetTicks + message.durationTicks);
    // A phrase that ends before audio already let go changes nothing; without this test the
    // unsigned difference below would wrap around.
    if (endOfPhrase > _ackedPosition) {
        auto drop = std::min<std::uint64_t>(endOfPhrase - _ackedPosition, _unacked.size());
        _unacked.erase(_unacked.begin(), _unacked.begin() + static_cast<std::ptrdiff_t>(drop));
        _ackedPosition += drop;
        // The index of the next byte to send moves with the front of the deque and stops at zero.
        c.sentInTurn -= std::min<std::size_t>(c.sentInTurn, drop);
    }
    if (status == "Success") {
        if (message.translationStatus == "Error") {
            // The recognised text is not lost: it comes as plain recognised speech first.
            auto spoken = ResultFrom(message, ResultReason::RecognizedSpeech, false);
            spoken.OffsetInTicks = turnOffset + message.offsetTicks;
            RaiseRecognized(std::move(spoken));
            const auto& reason = message.failureReason;
            return Cancel(CancellationErrorCode::ServiceError,
                          "Translation request failed: " + (reason.empty() ? std::string("no reason given") : reason));
        }
        auto result = ResultFrom(message, ResultReason::TranslatedSpeech, true);
        result.OffsetInTicks = turnOffset + message.offsetTicks;
        RaiseRecognized(std::move(result));
        return std::nullopt;
    }
    // The application gets a result without text but with its time span, and the session goes on.
    if (status == "NoMatch" || status == "InitialSilenceTimeout" || status == "BabbleTimeout") {
        TranslationRecognitionResult result;
        result.Reason = ResultReason::NoMatch;
        result.OffsetInTicks = turnOffset + message.offsetTicks;
        result.DurationInTicks = message.durationTicks;
        RaiseRecognized(std::move(result));
        return std::nullopt;
    }
    // Raises no event; the audio it covers has already been acknowledged above.
    if (status == "EndOfDictation") return std::nullopt;
    // From here on each status ends the session without a reconnect, and one not known here is
    // reported by name as a service error.
    if (status == "BadRequest") return Cancel(CancellationErrorCode::BadRequest, "The service rejected the request (BadRequest).");
    if (status == "Forbidden") return Cancel(CancellationErrorCode::Forbidden, "The service refused the request (Forbidden).");
    if (status == "TooManyRequests") return Cancel(CancellationErrorCode::TooManyRequests, "Too many requests to the service (TooManyRequests).");
    return Cancel(CancellationErrorCode::ServiceError, "The service reported an error in recognition (" + status + ").");
}

} // namespace

// The only way to this engine from outside, as the class itself is local to this file. The
// recognizer shares ownership of the stream with the caller.
std::shared_ptr<TranslationRecognizer> CreateCloudRecognizer(RecognitionSettings settings,
                                                             std::shared_ptr<PushAudioInputStream> stream) {
    return std::make_shared<CloudRecognizer>(std::move(settings), std::move(stream));
}

} // namespace parlivo::platform::speech
