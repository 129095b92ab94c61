// A streamed chat answer as the app reads it (server-sent events, or a whole answer instead),
// cut into pieces where the network might cut it. The first byte sets the piece size.
#include "FuzzSupport.h"
#include "services/ChatStream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    parlivo::fuzz::QuietLog();
    const std::size_t piece = 1 + data[0] % 64;
    const std::string body = parlivo::fuzz::Text(data + 1, size - 1);
    std::size_t seen = 0;
    parlivo::services::ChatStream stream([&](const std::string& text) { seen += text.size(); });
    for (std::size_t at = 0; at < body.size(); at += piece) stream.Feed(body.substr(at, piece));
    std::string error;
    auto answer = stream.Finish(&error);
    if (answer && !answer->choices.empty()) (void)answer->choices[0].message.content.value_or("").size();
    return 0;
}
