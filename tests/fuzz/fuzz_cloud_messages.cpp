// The cloud speech service's messages as the cloud engine reads them. The first byte picks
// the frame type (even: text, odd: binary); the rest is the frame: a header block, a blank
// line and a JSON body for text, a two-byte big-endian header length, the headers and the
// payload for binary. A frame that parses is read as the session reads it, and framing it
// again must give back the same headers and body.
#include <cstdlib>

#include "FuzzSupport.h"
#include "platform/speech/CloudSpeech.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlivo::platform::speech;
    if (size < 1) return 0;
    parlivo::fuzz::QuietLog();
    bool binary = data[0] & 1;
    auto frame = parlivo::fuzz::Text(data + 1, size - 1);
    auto message = binary ? ParseBinaryMessage(frame) : ParseTextMessage(frame);
    if (!message) return 0;
    auto read = ReadServiceMessage(*message);
    if (read.offsetTicks > MaxServiceTicks || read.durationTicks > MaxServiceTicks) std::abort();
    (void)FromServiceLanguage(read.language, {"en-US", "de-DE", "zh-CN"});
    for (auto& [code, text] : read.translations) (void)FromServiceLanguage(code, {"de-DE", "zh-CN"});

    // Framed again by our own writer, the message reads back the same (a binary header block
    // over 65535 bytes cannot be framed and is skipped).
    auto path = message->Header("path");
    auto id = message->Header("x-requestid");
    auto type = message->Header("content-type");
    if (path.find_first_of("\r\n") != std::string::npos || id.find_first_of("\r\n") != std::string::npos ||
        type.find_first_of("\r\n") != std::string::npos) {
        return 0;
    }
    if (!binary) {
        auto again = ParseTextMessage(TextMessage(path, id, type, message->body));
        if (!again || again->Header("path") != path || again->body != message->body) std::abort();
    }
    if (binary && path.size() + id.size() + type.size() < 60000) {
        auto again = ParseBinaryMessage(BinaryMessage(path, id, type, message->body));
        if (!again || again->Header("path") != path || again->body != message->body) std::abort();
    }
    return 0;
}
