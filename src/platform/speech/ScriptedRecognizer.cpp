/*
 * Replays a JSON script of recognition results, timed by how many bytes of audio have been read
 * rather than by a clock. ParseSpeechScript flattens the utterances into one list of events sorted
 * by time. Run loads that list, passes over events older than the stream's current position, then
 * reads audio and raises each event once the position reaches its time. The audio's content is
 * never looked at, only its length. A script that cannot be loaded ends in a cancellation before
 * the session starts.
 */
#include "platform/speech/ScriptedRecognizer.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/engine/Log.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/store/Files.h"
#include "platform/text/Json.h"

namespace parlivo::platform::speech {
namespace {

using text::OrderedJson;

// Converts a stream position into script time: 48000 bytes read are 1.5 seconds.
constexpr double BytesPerSecond = 32000.0;

// Negative times become 0. Rounding, rather than truncating, keeps a product that lands just under
// a whole tick from losing one.
std::uint64_t Ticks(double seconds) { return static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * TicksPerSecond)); }

// Anything but an object gives an empty list; a value that is not a string keeps its target, with
// empty text.
TranslationList ReadTranslations(const OrderedJson& j) {
    TranslationList list;
    if (!j.is_object()) return list;
    for (auto& [key, value] : j.items()) list.emplace_back(key, value.is_string() ? value.get<std::string>() : std::string());
    return list;
}

class ScriptedRecognizer final : public ThreadedRecognizer {
public:
    ScriptedRecognizer(RecognitionSettings settings, std::shared_ptr<PushAudioInputStream> stream)
        : ThreadedRecognizer(std::move(settings), std::move(stream)) {}
    // Shutdown is called here, not left to the base destructor, because by then this class's Run
    // and _count would already be gone.
    ~ScriptedRecognizer() override { Shutdown(); }

private:
    Result<SpeechScript> Load() const {
        auto props = Settings().Properties;
        // The inline script comes first, then the file property, then the engine-wide file. An
        // empty value counts as unset, but an inline script that fails to parse is reported and
        // does not fall back to a file.
        if (auto it = props.find(ScriptTextProperty); it != props.end() && !it->second.empty()) {
            return ParseSpeechScript(it->second);
        }
        std::string path;
        if (auto it = props.find(ScriptFileProperty); it != props.end()) path = it->second;
        if (path.empty()) path = SpeechEngines::ScriptFile();
        if (path.empty()) return Error{ErrorKind::Unavailable, "the scripted speech engine has no script (set a script file)"};
        auto content = store::ReadFile(path);
        if (!content) return Error{ErrorKind::Io, "the speech script " + path + " cannot be read"};
        auto script = ParseSpeechScript(*content);
        if (!script) return Error{ErrorKind::Invalid, "the speech script " + path + " is not valid: " + script.error().text};
        return script;
    }

    void Raise(const ScriptEvent& event) {
        TranslationRecognitionResult result;
        result.ResultId = SessionId() + "-" + std::to_string(++_count);
        result.Text = event.text;
        result.OffsetInTicks = Ticks(event.offset);
        // An event at 1.2 with offset 0.2 lasts 1.0 second; one whose offset is not before its
        // time lasts 0.
        result.DurationInTicks = event.at > event.offset ? Ticks(event.at - event.offset) : 0;
        result.Translations = event.translations;
        result.Language = event.language.empty() ? Settings().Language : event.language;
        switch (event.kind) {
        case ScriptEvent::Kind::Partial:
            result.Reason = ResultReason::TranslatingSpeech;
            RaiseRecognizing(std::move(result));
            break;
        case ScriptEvent::Kind::Final:
            result.Reason = ResultReason::TranslatedSpeech;
            RaiseRecognized(std::move(result));
            break;
        case ScriptEvent::Kind::NoMatch:
            result.Reason = ResultReason::NoMatch;
            result.Text.clear();
            result.Translations.clear();
            RaiseRecognized(std::move(result));
            break;
        // Run handles errors itself and returns before calling Raise, so this case only completes
        // the switch.
        case ScriptEvent::Kind::Error: break;
        }
    }

    void Run() override {
        auto script = Load();
        if (!script) {
            const std::string& error = script.error().text;
            Log::Warning("== scripted speech: " + error);
            RaiseCanceled(CancellationReason::Error, CancellationErrorCode::RuntimeError, error);
            return;
        }
        // A replacement recognizer continues where the stream is: earlier events are past.
        std::uint64_t position = Stream()->BytesRead();
        std::size_t next = 0;
        // The skip below is strict while the main loop uses <=, so an event exactly at the start
        // time is kept: after 64000 bytes, one at 1.9 is passed over and one at 2.0 is still
        // raised.
        double startTime = position / BytesPerSecond;
        while (next < script->events.size() && script->events[next].at < startTime) ++next;

        RaiseSessionStarted();
        std::vector<std::uint8_t> buffer(32000);
        bool ended = false;
        while (!IsStopping()) {
            // The 50 ms limit lets the loop come back to the stop check between reads.
            auto read = Stream()->Read(buffer, std::chrono::milliseconds(50));
            // Leaves before the event loop, so events timed after the last audio read are not
            // raised.
            if (read.endOfStream) {
                ended = true;
                break;
            }
            position += read.bytes;
            double now = position / BytesPerSecond;
            // One read can bring up to a second of audio and make several events due, so the stop
            // check is repeated before each.
            while (next < script->events.size() && script->events[next].at <= now && !IsStopping()) {
                auto& event = script->events[next++];
                if (event.kind == ScriptEvent::Kind::Error) {
                    RaiseCanceled(CancellationReason::Error, static_cast<CancellationErrorCode>(event.errorCode), event.details);
                    // Ends the run without the session-stopped event that follows the end of the
                    // stream.
                    return;
                }
                Raise(event);
            }
        }
        // A requested stop raises neither event here. With endOfStream false in the script, the
        // cancellation is left out but the session still reports that it stopped.
        if (ended && !IsStopping()) {
            if (script->endOfStream) RaiseCanceled(CancellationReason::EndOfStream, CancellationErrorCode::NoError, "");
            RaiseSessionStopped();
        }
    }

    // Partials, finals and no-matches share this counter; it is raised before use, so the first
    // result's id ends in "-1".
    int _count = 0;
};

} // namespace

Result<SpeechScript> ParseSpeechScript(const std::string& textIn) {
    auto fail = [](std::string why) { return Error{ErrorKind::Invalid, std::move(why)}; };
    OrderedJson root;
    try {
        // The parser throws on bad syntax; the catch turns that into an Invalid error, so callers
        // get a Result.
        root = text::ParseOrderedJson(textIn);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!root.is_object() || !root.contains("utterances") || !root["utterances"].is_array()) {
        return fail("expected an object with an \"utterances\" array");
    }
    SpeechScript script;
    // A missing key keeps the default of true, while a value that is not a boolean counts as
    // false.
    if (root.contains("endOfStream")) script.endOfStream = root["endOfStream"].is_boolean() && root["endOfStream"].get<bool>();
    // A value of the wrong type reads like a missing one and gives the fallback.
    auto number = [](const OrderedJson& j, const char* key, double fallback) {
        return j.contains(key) && j[key].is_number() ? j[key].get<double>() : fallback;
    };
    auto string = [](const OrderedJson& j, const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    int index = 0;
    for (auto& u : root["utterances"]) {
        // Counted from 1, for the error messages.
        ++index;
        if (!u.is_object()) return fail("utterance " + std::to_string(index) + " is not an object");
        auto where = "utterance " + std::to_string(index);
        // noMatch is tested before error, and each ends the utterance with continue, so partials
        // or a final beside them are not read.
        if (u.contains("noMatch")) {
            ScriptEvent e;
            e.kind = ScriptEvent::Kind::NoMatch;
            if (!u["noMatch"].is_object() || !u["noMatch"].contains("at")) return fail(where + ": noMatch needs \"at\"");
            e.at = number(u["noMatch"], "at", 0);
            // The offset comes from the utterance, not from the noMatch object; without one it
            // equals the event's time, which gives a duration of 0.
            e.offset = number(u, "offset", e.at);
            script.events.push_back(std::move(e));
            continue;
        }
        if (u.contains("error")) {
            ScriptEvent e;
            e.kind = ScriptEvent::Kind::Error;
            auto& err = u["error"];
            if (!err.is_object() || !err.contains("at")) return fail(where + ": error needs \"at\"");
            e.at = number(err, "at", 0);
            e.errorCode = static_cast<int>(number(err, "code", static_cast<double>(CancellationErrorCode::ServiceError)));
            e.details = string(err, "details");
            script.events.push_back(std::move(e));
            continue;
        }
        double offset = number(u, "offset", 0);
        auto language = string(u, "language");
        // Used by partials and finals that bring no translations of their own. An own list
        // replaces this one whole: with es-ES and de-DE here, a final listing only es-ES gets no
        // de-DE.
        auto defaults = ReadTranslations(u.contains("translations") ? u["translations"] : OrderedJson());
        // Checks everything before pushing, so a false return has added no event; the caller then
        // fails the whole script.
        auto add = [&](const OrderedJson& j, ScriptEvent::Kind kind) -> bool {
            if (!j.is_object() || !j.contains("at") || !j.contains("text") || !j["text"].is_string()) return false;
            ScriptEvent e;
            e.kind = kind;
            e.at = number(j, "at", 0);
            e.text = j["text"].get<std::string>();
            e.offset = number(j, "offset", offset);
            e.language = language;
            e.translations = j.contains("translations") ? ReadTranslations(j["translations"]) : defaults;
            script.events.push_back(std::move(e));
            return true;
        };
        if (u.contains("partials")) {
            if (!u["partials"].is_array()) return fail(where + ": \"partials\" is not an array");
            for (auto& p : u["partials"]) {
                if (!add(p, ScriptEvent::Kind::Partial)) return fail(where + ": a partial needs \"at\" and \"text\"");
            }
        }
        if (u.contains("final") && !add(u["final"], ScriptEvent::Kind::Final)) {
            return fail(where + ": the final needs \"at\" and \"text\"");
        }
    }
    // Run walks the list with an index that only moves forward and stops at the first event not
    // yet due, so the order must be by time. The stable sort keeps script order for equal times: a
    // partial and a final both at 1.2 stay partial first.
    std::stable_sort(script.events.begin(), script.events.end(), [](const ScriptEvent& a, const ScriptEvent& b) { return a.at < b.at; });
    return script;
}

std::shared_ptr<TranslationRecognizer> CreateScriptedRecognizer(RecognitionSettings settings, std::shared_ptr<PushAudioInputStream> stream) {
    return std::make_shared<ScriptedRecognizer>(std::move(settings), std::move(stream));
}

} // namespace parlivo::platform::speech
