// parlivo.conf as the app and the devserver read it.
#include <stdexcept>

#include "FuzzSupport.h"
#include "services/BackendConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlivo;
    fuzz::QuietLog();
    auto file = fuzz::WriteScratch("parlivo.conf", fuzz::Text(data, size));
    try {
        auto config = services::BackendConfig::LoadFile(file);
        (void)config.PluginsLibraryPath();
    } catch (const std::runtime_error&) {
        // a refused file: the documented outcome
    }
    return 0;
}
