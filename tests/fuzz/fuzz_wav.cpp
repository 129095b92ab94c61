// WAV files as the file microphone (parlivo transcribe, parlivo-speech, --mic FILE) opens
// them: decoded, mixed to mono and converted to 16 kHz.
#include "FuzzSupport.h"
#include "platform/audio/FileAudioBridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlivo;
    fuzz::QuietLog();
    auto file = fuzz::WriteScratch("input.wav", fuzz::Text(data, size));
    auto bridge = platform::audio::FileAudioBridge::Open(file, false);
    (void)bridge;
    return 0;
}
