// The bodies of the service's messages on the translation socket, in both forms the service
// uses: translation.hypothesis/phrase with the translations inside "Translation", and
// translation.response with the phrase or hypothesis nested beside the translations.
#include "platform/speech/CloudSpeech.h"
#include "platform/text/Json.h"

namespace parlivo::platform::speech {
namespace {

using text::Json;

// A missing field, a value that is not a number, zero and a negative number all give 0, so a
// caller cannot tell an absent offset from a zero one.
std::uint64_t Ticks(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number()) return 0;
    // Bounded before the conversion: the service's numbers are not trusted to fit (1e30 does
    // not), and offsets are added and turned into bytes afterwards.
    auto v = it->get<double>();
    if (!(v > 0)) return 0;
    return v >= static_cast<double>(MaxServiceTicks) ? MaxServiceTicks : static_cast<std::uint64_t>(v);
}

// A missing field and one of another type both give an empty string, so callers test only for
// empty before they try a second field name.
std::string Str(const Json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

} // namespace

// Sorts by path first, so turn marks and unknown paths never reach the JSON parser. For the rest,
// two pointers into body hide the difference between the forms: inner is the object with the
// recognised text and timing, translation the one with the statuses and the list. Both are valid
// only while body lives.
ServiceMessage ReadServiceMessage(const SocketMessage& message) {
    using Kind = ServiceMessage::Kind;
    ServiceMessage m;
    m.path = message.Header("path");
    m.requestId = message.Header("x-requestid");
    if (m.path == "turn.start") {
        m.kind = Kind::TurnStart;
        return m;
    }
    if (m.path == "turn.end") {
        m.kind = Kind::TurnEnd;
        return m;
    }
    bool known = m.path == "translation.hypothesis" || m.path == "translation.phrase" || m.path == "translation.response" ||
                 m.path == "speech.hypothesis" || m.path == "speech.phrase";
    if (!known) return m; // Ignored: speech.startDetected, audio.metadata and whatever else comes
    Json body = text::ParseJsonOrDiscarded(message.body);
    if (body.is_discarded() || !body.is_object()) {
        m.kind = Kind::Malformed;
        return m;
    }
    const Json* translation = nullptr;
    const Json* inner = &body;
    bool hypothesis = m.path == "translation.hypothesis" || m.path == "speech.hypothesis";
    if (m.path == "translation.response") {
        // Here the path does not tell a partial result from a final one; the nested object does.
        // If both are present the hypothesis wins, and with neither the message is malformed.
        if (auto it = body.find("SpeechHypothesis"); it != body.end() && it->is_object()) {
            inner = &*it;
            hypothesis = true;
        } else if (auto it2 = body.find("SpeechPhrase"); it2 != body.end() && it2->is_object()) {
            inner = &*it2;
        } else {
            m.kind = Kind::Malformed;
            return m;
        }
        translation = &body;
    } else if (auto it = body.find("Translation"); it != body.end() && it->is_object()) {
        translation = &*it;
    }
    m.kind = hypothesis ? Kind::Hypothesis : Kind::Phrase;
    m.text = Str(*inner, "Text");
    if (m.text.empty()) m.text = Str(*inner, "DisplayText");
    m.offsetTicks = Ticks(*inner, "Offset");
    m.durationTicks = Ticks(*inner, "Duration");
    if (auto it = inner->find("PrimaryLanguage"); it != inner->end() && it->is_object()) m.language = Str(*it, "Language");
    if (!hypothesis) {
        m.recognitionStatus = Str(*inner, "RecognitionStatus");
        // A phrase that carries no status counts as recognised. Hypotheses skip this block, so
        // their status is not set here.
        if (m.recognitionStatus.empty()) m.recognitionStatus = "Success";
    }
    // Still null when a message of the first form has no Translation object: it then carries
    // recognised text only, and the translation fields keep their defaults.
    if (translation) {
        m.translationStatus = Str(*translation, "TranslationStatus");
        m.failureReason = Str(*translation, "FailureReason");
        if (auto list = translation->find("Translations"); list != translation->end() && list->is_array()) {
            for (auto& entry : *list) {
                if (!entry.is_object()) continue;
                auto code = Str(entry, "Language");
                if (code.empty()) continue;
                auto value = Str(entry, "Text");
                if (value.empty()) value = Str(entry, "DisplayText");
                // An entry with a language but no text is kept with an empty value. The service's
                // order is kept, and a repeated language is added twice.
                m.translations.emplace_back(code, value);
            }
        }
    }
    return m;
}

} // namespace parlivo::platform::speech
