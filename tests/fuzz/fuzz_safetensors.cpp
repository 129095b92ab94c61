// Model weights as the neural engine maps them: the header is parsed and every tensor's
// offsets and shape are checked against the file; each tensor is then read in full, so a
// view that reached outside the bytes would be caught by the sanitizers.
#include "FuzzSupport.h"
#include "platform/neural/Safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlivo::platform::neural;
    auto file = SafetensorsFile::FromBytes({data, size});
    if (!file) return 0;
    parlivo::fuzz::ReadEveryTensor(**file);
    return 0;
}
