#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace parlivo::platform::neural {
class WhisperModel;
}

namespace parlivo::platform::speech {

// The neural engine's models: which one a session uses, where its files are, and its
// download while it is missing.
class NeuralModels {
public:
    // The recognition model of new sessions: a hub repository ("openai/whisper-base") or a
    // folder holding its files. Thread-safe.
    static void SetRecognitionModel(std::string model);
    static std::string RecognitionModel();
    static constexpr const char* DefaultRecognitionModel = "openai/whisper-base";
    // Inference threads (OpenBLAS and the engine's loops).
    static void SetThreads(int threads);
    static int Threads();

    // Whether a model's files are on this device, without reading them (a few file
    // lookups: fit for any thread). NotFound when they are not (a download brings them);
    // Invalid when the name is not a model's.
    static Result<void> IsOnDevice(const std::string& model);
    // The model loaded once per process and kept while a session holds it (the last one
    // loaded stays a while longer). NotFound when its files are not on this device, else
    // the error of reading them. It reads files: worker threads only.
    static Result<std::shared_ptr<const neural::WhisperModel>> LoadWhisper(const std::string& model);
    // Whisper's language code for an app locale ("zh-HK" → "yue" where the model has it,
    // else "zh"); empty when the model cannot hear it.
    static std::string WhisperLanguage(const neural::WhisperModel& model, const std::string& locale);
    // The same from the language list of multilingual Whisper checkpoints, for coverage
    // before a model is on the device.
    static std::string WhisperLanguage(const std::string& locale);
    // The Whisper codes a model recognises, read from its files once; empty when its files
    // are not on this device.
    static std::vector<std::string> ModelLanguages(const std::string& model);

    // A model's download in the background (one at a time), for the screens' sheet.
    enum class DownloadState { Idle, Running, Done, Failed, Cancelled };
    struct Download {
        std::string Model;
        DownloadState State = DownloadState::Idle;
        std::uint64_t Done = 0, Total = 0;
        double BytesPerSecond = 0;
        std::string Message; // the failure's one line
    };
    static void StartDownload(const std::string& model);
    static void CancelDownload();
    static Download CurrentDownload();
};

} // namespace parlivo::platform::speech
