/*
 * Cuts server-sent events out of body pieces of arbitrary size and builds one chat answer from
 * them. Feed buffers the bytes and passes the payload of each finished event to Event, which
 * updates the text, the metadata and the finish reason. Finish comes after the last Feed and turns
 * that state, or a body that held no events, into the answer. A failure noted in _error makes
 * Finish give its reason and no answer.
 */
#include "services/ChatStream.h"

#include "platform/text/Json.h"

namespace parlivo::services {

using platform::text::OrderedJson;

void ChatStream::Feed(const std::string& piece) {
    if (!_error.empty()) return;
    // Kept for Finish until the first event shows that the body is a stream. The cap is tested
    // before appending, so _whole can pass MaxWholeBytes by up to one piece.
    if (!_sawEvent && _whole.size() < MaxWholeBytes) _whole += piece;
    _pending += piece;
    // Events end at a blank line; each "data:" line of one is its payload.
    for (;;) {
        std::size_t end = _pending.find("\n\n");
        std::size_t crlf = _pending.find("\r\n\r\n");
        // npos is the largest size_t, so the minimum is the nearer separator and equals npos only
        // when both are missing, as while an event is still incomplete.
        std::size_t cut = std::min(end, crlf);
        if (cut == std::string::npos) break;
        std::string event = _pending.substr(0, cut);
        _pending.erase(0, cut + (cut == crlf ? 4 : 2));
        std::string data;
        std::size_t at = 0;
        while (at <= event.size()) {
            std::size_t nl = event.find('\n', at);
            std::string line = event.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("data:", 0) == 0) {
                std::string value = line.substr(5);
                if (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // Two data lines "a" and "b" in one event give the payload "a\nb".
                if (!data.empty()) data += '\n';
                data += value;
            }
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        if (!data.empty()) Event(data);
    }
    // Only the unfinished event is left in _pending here, so a large piece made of many short
    // events stays within the limit.
    if (_pending.size() > MaxEventBytes) _error = "a streamed event is too long";
}

void ChatStream::Event(const std::string& data) {
    _sawEvent = true;
    _whole.clear();
    if (_done) return;
    if (data == "[DONE]") {
        _done = true;
        return;
    }
    auto j = platform::text::ParseOrderedJsonOrDiscarded(data);
    if (!j.is_object()) {
        _error = "a streamed event is not JSON";
        return;
    }
    if (auto e = j.find("error"); e != j.end()) {
        _error = e->is_object() && e->contains("message") && (*e)["message"].is_string() ? (*e)["message"].get<std::string>()
                                                                                        : "the chat service reported an error";
        return;
    }
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    if (auto v = text("id")) _answer.id = v;
    if (auto v = text("model")) _answer.model = v;
    if (auto it = j.find("created"); it != j.end() && it->is_number_integer()) _answer.created = it->get<std::int32_t>();
    if (auto it = j.find("local_model"); it != j.end() && it->is_object()) {
        try {
            _answer.local_model = it->get<GetChatGPTRsp::LocalModel>();
        } catch (const std::exception&) {
        }
    }
    if (auto it = j.find("usage"); it != j.end() && it->is_object()) {
        try {
            _answer.usage = it->get<GetChatGPTRsp::Usage>();
        } catch (const std::exception&) {
        }
    }
    // The metadata is read first because a chunk may carry usage with an empty choices array, and
    // such a chunk ends here.
    auto choices = j.find("choices");
    if (choices == j.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return;
    auto& choice = (*choices)[0];
    if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
        if (auto c = d->find("content"); c != d->end() && c->is_string()) {
            std::string piece = c->get<std::string>();
            if (!piece.empty()) {
                _text += piece;
                if (_onText) _onText(piece);
            }
        }
    }
    // Chunks before the last usually carry null here, which is not a string and leaves _finish as
    // it was.
    if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string()) _finish = f->get<std::string>();
}

std::optional<GetChatGPTRsp> ChatStream::Finish(std::string* error) {
    auto fail = [&](std::string why) -> std::optional<GetChatGPTRsp> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    if (!_error.empty()) return fail(_error);
    if (!_sawEvent) {
        // A whole answer instead of a stream.
        auto whole = platform::text::TryFromJson<GetChatGPTRsp>(_whole);
        if (!whole) return fail("the chat answer cannot be read");
        std::string text;
        for (auto& c : whole->choices) text += c.message.content.value_or("");
        if (_onText && !text.empty()) _onText(text);
        return std::move(*whole);
    }
    // Without [DONE] the text may be cut short, so it is not returned, although _onText has
    // already received its pieces.
    if (!_done) return fail("the chat answer broke off");
    GetChatGPTRsp::Choice choice;
    choice.message.role = "assistant";
    choice.message.content = _text;
    choice.finish_reason = _finish;
    _answer.objectName = "chat.completion";
    _answer.choices = {choice};
    return _answer;
}

} // namespace parlivo::services
