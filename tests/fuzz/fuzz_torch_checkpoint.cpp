// PyTorch checkpoints as the translation models read them: the zip, the pickle machine
// (stack, memo, marks, the constructors it allows) and every tensor's view of its storage;
// each tensor is then read in full, so a view outside its storage shows in the sanitizers.
#include "FuzzSupport.h"
#include "platform/neural/TorchCheckpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlivo::platform::neural;
    auto file = TorchCheckpoint::FromBytes({data, size});
    if (!file) return 0;
    parlivo::fuzz::ReadEveryTensor(**file);
    return 0;
}
