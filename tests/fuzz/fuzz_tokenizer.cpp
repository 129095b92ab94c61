// A model's tokenizer.json as the neural engine reads it, then every id decoded (specials
// kept and left out): ids, added tokens and byte stand-ins come from the file.
#include "FuzzSupport.h"
#include "platform/neural/BpeTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlivo;
    fuzz::QuietLog();
    auto file = fuzz::WriteScratch("tokenizer.json", fuzz::Text(data, size));
    auto loaded = platform::neural::BpeTokenizer::Load(file);
    if (!loaded) return 0;
    auto& tokenizer = *loaded;
    std::vector<int> ids;
    for (std::size_t id = 0; id < tokenizer->Size() && id < 4096; ++id) ids.push_back(static_cast<int>(id));
    ids.push_back(-5);
    (void)tokenizer->Decode(ids, true);
    (void)tokenizer->Decode(ids, false);
    return 0;
}
