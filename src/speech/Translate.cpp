/*
 * Runs the recognition sessions as a list and addresses each by its position there. Both public
 * start methods go through Start, which hands the new session the shared configuration and the
 * three events. Audio, pause and resume calls look their session up with At, while the stop calls
 * take sessions off the list before stopping them.
 */
#include "speech/Translate.h"

#include "data/UserData.h"
#include "platform/engine/Log.h"

namespace parlivo::speech {

using platform::Log;

void Translate::Init() {
    config = platform::speech::SpeechTranslationConfig::FromSubscription(data::UserData::SpeechKey(), data::UserData::SpeechRegion());
}

std::int32_t Translate::Start(const std::string& from, const std::string& to, bool bilingual) {
    // The configuration is built on the first start, so calling Init beforehand is optional.
    if (!config) Init();
    _recognizers.push_back(Recognizer::Create(config, from, to, bilingual, OnRecognizing, OnRecognized, OnSession));
    return static_cast<std::int32_t>(_recognizers.size()) - 1;
}

std::int32_t Translate::StartContinuousRecognitionAsyncFromTo(const std::string& from, const std::string& to) {
    return Start(from, to, false);
}

std::int32_t Translate::StartContinuousRecognitionAsyncBilingual(const std::string& first, const std::string& second) {
    return Start(first, second, true);
}

// Returns null for an index outside the list, after logging it; callers then do nothing.
Recognizer* Translate::At(int index) const {
    if (index < 0 || index >= static_cast<int>(_recognizers.size())) {
        Log::Warning("== Translate: no session at index " + std::to_string(index));
        return nullptr;
    }
    return _recognizers[static_cast<std::size_t>(index)].get();
}

void Translate::PushData(int index, const std::vector<std::uint8_t>& data, std::optional<std::int64_t> recordingSample) {
    if (auto* session = At(index)) session->PushData(data, recordingSample);
}

void Translate::PauseRecognize(int index) {
    if (auto* session = At(index)) session->PauseRecognize();
}

void Translate::ResumeRecognize(int index) {
    if (auto* session = At(index)) session->ResumeRecognize();
}

void Translate::StopContinuousRecognitionAsync(int index) {
    if (index < 0 || index >= static_cast<int>(_recognizers.size())) return;
    // This copy of the shared pointer keeps the session alive once erase drops the list's own.
    auto session = _recognizers[static_cast<std::size_t>(index)];
    _recognizers.erase(_recognizers.begin() + index);
    session->StopContinuousRecognitionAsync();
}

void Translate::StopAllContinuousRecognitions() {
    // The list is emptied first, so code that runs during a stop finds no sessions here.
    auto sessions = std::move(_recognizers);
    _recognizers.clear();
    for (auto& session : sessions) session->StopContinuousRecognitionAsync();
    Log::Info("==StopAllContinuousRecognitions");
}

void Translate::OnDestroy() { StopAllContinuousRecognitions(); }

void Translate::EndOfInputAll() {
    // Sessions stay listed after their input ends; only a stop removes them.
    for (auto& recognizer : _recognizers) recognizer->EndOfInput();
}

} // namespace parlivo::speech
