// The cloud engine's synthesis: one POST of the SSML to the text-to-speech REST endpoint per
// request, answered with raw PCM of the configured format.
#include <map>
#include <mutex>

#include "platform/Asio.h"
#include "platform/engine/Log.h"
#include "platform/http/HttpClient.h"
#include "platform/speech/CloudSpeech.h"

namespace parlivo::platform::speech {
namespace {

// The 24 kHz case breaks to the final return, which also serves a value outside the enum, so the
// header always carries a format name.
const char* OutputFormatName(SpeechSynthesisOutputFormat format) {
    switch (format) {
    case SpeechSynthesisOutputFormat::Raw16Khz16BitMonoPcm: return "raw-16khz-16bit-mono-pcm";
    case SpeechSynthesisOutputFormat::Raw48Khz16BitMonoPcm: return "raw-48khz-16bit-mono-pcm";
    case SpeechSynthesisOutputFormat::Raw24Khz16BitMonoPcm: break;
    }
    return "raw-24khz-16bit-mono-pcm";
}

// Only called for answers other than 200. A status without a case of its own, such as 404 or 500,
// becomes ServiceError.
CancellationErrorCode CodeForStatus(int status) {
    switch (status) {
    case 400:
    case 415: return CancellationErrorCode::BadRequest;
    case 401: return CancellationErrorCode::AuthenticationFailure;
    case 403: return CancellationErrorCode::Forbidden;
    case 408: return CancellationErrorCode::ServiceTimeout;
    case 429: return CancellationErrorCode::TooManyRequests;
    case 502:
    case 503: return CancellationErrorCode::ServiceUnavailable;
    default: return CancellationErrorCode::ServiceError;
    }
}

SpeechSynthesisResult Canceled(CancellationReason reason, CancellationErrorCode code, std::string details) {
    SpeechSynthesisResult r;
    r.Reason = ResultReason::Canceled;
    r.CancelReason = reason;
    r.ErrorCode = code;
    r.ErrorDetails = std::move(details);
    return r;
}

// Completions run here, never on the caller's thread; it lives as long as the process.
asio::thread_pool& CompletionPool() {
    // One thread, so completions run one after another, and a slow write to one output stream
    // delays the completions of the other cloud synthesizers. The pool is never deleted, so
    // nothing joins its thread at exit.
    static auto* pool = new asio::thread_pool(1);
    return *pool;
}

class CloudSynthesizer final : public SpeechSynthesizer {
public:
    CloudSynthesizer(SynthesisSettings settings, std::shared_ptr<PushAudioOutputStream> output)
        : SpeechSynthesizer(std::move(settings), std::move(output)), _options(GetCloudOptions()) {}

    ~CloudSynthesizer() override {
        // Completions of requests still in flight find nothing to report to.
        std::lock_guard lock(_state->mutex);
        // Dropping the entries means their done callbacks are never called. The State itself lives
        // on for as long as a response handler holds it.
        _state->pending.clear();
        _state->output.reset();
    }

protected:
    // Files done under a new id, then starts the request. Whoever takes the entry out of pending,
    // the response handler or BeginStop, calls done, so it runs at most once.
    void BeginSpeak(std::string ssml, std::function<void(SpeechSynthesisResult)> done) override {
        auto url = _options.TtsEndpoint.empty() ? TtsEndpointForRegion(Settings().Region) : _options.TtsEndpoint;
        // A refused URL ends here: done is called from inside BeginSpeak, before an id or an entry
        // exists.
        if (auto endpoint = ParseEndpoint(url); !endpoint) {
            done(Canceled(CancellationReason::Error, CancellationErrorCode::ConnectionFailure,
                          "Unable to contact server. " + endpoint.error().text));
            return;
        }
        http::Request request;
        request.url = url;
        request.body = std::move(ssml);
        // Dividing by 1000.0 keeps fractions of a second: 1500 ms becomes 1.5.
        request.timeoutSeconds = _options.SynthesisTimeoutMs / 1000.0;
        request.headers = {{"Content-Type", "application/ssml+xml"},
                           {"X-Microsoft-OutputFormat", OutputFormatName(Settings().OutputFormat)},
                           {"User-Agent", "Parlivo"}};
        if (!Settings().Key.empty()) request.headers.push_back({"Ocp-Apim-Subscription-Key", Settings().Key});
        // The handler captures the shared State and not this, because the synthesizer may be
        // destroyed while the request is under way.
        auto state = _state;
        std::uint64_t id;
        {
            std::lock_guard lock(state->mutex);
            id = ++state->next;
            // The entry must be in place before Start: the handler runs on the pool's thread and
            // may come before Start returns, and without an entry it would drop the result.
            state->pending[id] = std::move(done);
            if (!state->output) state->output = Output();
        }
        // Two bytes per mono sample, so 24000 Hz gives 48000 bytes per second.
        auto bytesPerSecond = static_cast<std::uint64_t>(SampleRateOf(Settings().OutputFormat)) * 2;
        http::HttpClient::Instance().Start(std::move(request), CompletionPool().get_executor(),
                                           [state, id, bytesPerSecond](http::Response response) {
            std::function<void(SpeechSynthesisResult)> finish;
            std::shared_ptr<PushAudioOutputStream> output;
            {
                // Taking the entry under the lock settles the race with a stop or the destructor.
                // Everything after it works on local copies without the lock, since finish may
                // begin another speak or a stop, which lock the same mutex.
                std::lock_guard lock(state->mutex);
                auto it = state->pending.find(id);
                if (it == state->pending.end()) return; // stopped meanwhile
                finish = std::move(it->second);
                state->pending.erase(it);
                output = state->output;
            }
            if (!response.Received()) {
                auto code = response.failure == http::Failure::Timeout ? CancellationErrorCode::ServiceTimeout
                                                                       : CancellationErrorCode::ConnectionFailure;
                finish(Canceled(CancellationReason::Error, code,
                                std::string("Unable to contact server. ") + http::FailureName(response.failure) + ": " + response.error));
                return;
            }
            if (response.status != 200) {
                // The body goes into the error details, so it is cut to 300 bytes and kept on one
                // line.
                auto body = response.body.substr(0, 300);
                for (auto& ch : body) {
                    if (ch == '\r' || ch == '\n') ch = ' ';
                }
                Log::Warning("== cloud synthesis answered " + std::to_string(response.status));
                finish(Canceled(CancellationReason::Error, CodeForStatus(response.status),
                                "StatusCode: " + std::to_string(response.status) + (body.empty() ? std::string() : ", " + body)));
                return;
            }
            std::string audio = std::move(response.body);
            // An odd last byte is half a sample: 4801 bytes are treated as 4800.
            if (audio.size() % 2) audio.pop_back();
            SpeechSynthesisResult result;
            result.Reason = ResultReason::SynthesizingAudioCompleted;
            result.AudioBytes = audio.size();
            // Multiplying before dividing keeps the part below a second: 24000 bytes at 48000 per
            // second give half of TicksPerSecond.
            result.AudioDurationInTicks = bytesPerSecond ? audio.size() * TicksPerSecond / bytesPerSecond : 0;
            if (output) {
                std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size());
                // The stream may take less than it is offered, so the loop moves on by what was
                // taken and gives up at 0. 80000 bytes go as 32768, 32768 and 14464 when each
                // piece is taken whole. The min keeps subspan within the range. AudioBytes above
                // counts what the service sent, not what the stream took.
                while (!bytes.empty()) {
                    auto taken = output->Write(bytes.first(std::min<std::size_t>(bytes.size(), 32768)));
                    if (taken == 0) break;
                    bytes = bytes.subspan(std::min<std::size_t>(taken, bytes.size()));
                }
            }
            finish(std::move(result));
        });
    }

    // Empties pending in one swap, then reports outside the lock, so that a callback may use the
    // synthesizer again. The HTTP requests are not aborted; their handlers find no entry and
    // return. done comes after the canceled results.
    void BeginStop(std::function<void()> done) override {
        std::map<std::uint64_t, std::function<void(SpeechSynthesisResult)>> pending;
        {
            std::lock_guard lock(_state->mutex);
            pending.swap(_state->pending);
        }
        for (auto& [id, finish] : pending) {
            finish(Canceled(CancellationReason::CancelledByUser, CancellationErrorCode::NoError, "Synthesis was stopped."));
        }
        done();
    }

private:
    struct State {
        std::mutex mutex;
        // Raised before use, so ids start at 1 and are not reused. The map is ordered by id, so a
        // stop cancels requests in the order they were started.
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::function<void(SpeechSynthesisResult)>> pending;
        std::shared_ptr<PushAudioOutputStream> output;
    };
    // A copy taken at construction: a later SetCloudOptions does not reach an existing
    // synthesizer.
    CloudOptions _options;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace

std::shared_ptr<SpeechSynthesizer> CreateCloudSynthesizer(SynthesisSettings settings,
                                                          std::shared_ptr<PushAudioOutputStream> output) {
    return std::make_shared<CloudSynthesizer>(std::move(settings), std::move(output));
}

} // namespace parlivo::platform::speech
