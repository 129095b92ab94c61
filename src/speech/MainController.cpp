/*
 * Runs a speech translation session from microphone to saved record. Microphone chunks go to the
 * recognition sessions that the record type selects; their results come back through HandleResult,
 * which stores, journals and shows them and then cuts the translation into pieces for read-aloud.
 * Synthesized speech returns as samples and is queued on the player. Starting a mode needs a
 * speech key and region, or a local engine, so credentials are fetched first.
 * CloseCurrentTranslate ends a session in a fixed order: recognition, speech, audio file, record,
 * journal. The record's upload follows after a delay, or at quit.
 */
#include "speech/MainController.h"

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "app/UIController.h"
#include "bridge/PluginProxy.h"
#include "data/MessageData.h"
#include "data/SessionJournal.h"
#include "data/UserData.h"
#include "platform/audio/Mp3Encoder.h"
#include "platform/engine/Log.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/engine/Player.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/text/Format.h"
#include "platform/text/Regex.h"
#include "services/BackendConfig.h"
#include "services/HttpRequest.h"
#include "services/Account.h"
#include "services/ScreenNotice.h"
#include "services/UploadQueue.h"
#include "speech/AudioPlayer.h"
#include "speech/AudioUtils.h"
#include "speech/MicrophoneRecord.h"
#include "speech/Speech.h"
#include "speech/Translate.h"

namespace parlivo::speech {

using platform::Log;
using platform::engine::Player;
using platform::text::Format;

namespace {

// A sentence mark with no digit on either side, and not the full stop of "No.".
constexpr const char* SentencePattern = R"((?<!\d)[.,!?。，！？](?!\d)(?<!No\.))";

// Seconds on the player's clock, which the microphone watchdog and the journal retries compare
// against. Without a current player it gives 0.
double Now() {
    auto* player = Player::Current();
    return player ? player->Time() : 0.0;
}

// The worker that hands finished records to the upload queue.
asio::thread_pool& HandOverWorker() {
    // One thread, so hand-overs run one at a time in the order they were posted. The pool is
    // allocated and not deleted, so no static destructor waits for the thread at process exit.
    static asio::thread_pool* pool = new asio::thread_pool(1);
    return *pool;
}

} // namespace

MainController::MainController() = default;

bool MainController::AppRunning() { return services::UploadQueue::AppRunning(); }
MainController::~MainController() = default;

void MainController::Awake() {
    _isRunning = true;
    // Only the first controller becomes the instance and reports the application as running; a
    // later one still looks up its components below.
    if (!_instance) {
        _instance = this;
        services::UploadQueue::SetAppRunning(true);
    }
    SetComponents(GetComponent<app::UIController>(), GetComponent<speech::MicrophoneRecord>(),
                  GetComponent<AudioPlayer>(), GetComponent<speech::Translate>(), GetComponent<speech::Speech>());
    services::HttpRequest::Init();
}

void MainController::SetComponents(app::UIController* ui, speech::MicrophoneRecord* rec, AudioPlayer* pl,
                                   speech::Translate* tr, speech::Speech* sp) {
    m_UIController = ui;
    recorder = rec;
    player = pl;
    translate = tr;
    speech = sp;
}

void MainController::Start() { Player::Instance().Spawn(FirstStart(), "MainController start"); }

asio::awaitable<void> MainController::FirstStart() {
    // Called without the local fallback. When the backend gives no region the engines stay
    // uninitialised here, and IsGetConfig tries again, fallback included, when a mode is started.
    bool ok = co_await GetOnlineParam(false);
    if (ok) {
        if (translate) translate->Init();
        if (speech) speech->Init();
    }
}

void MainController::Init() {
    if (m_UIController) {
        m_UIController->ChangeState(app::UIController::State::Main);
    } else {
        Log::Error("MainController: no UIController in the scene");
    }
    // Init can be called again, for instance to return to the main screen, without adding the
    // handlers twice: a second set would process each result twice.
    if (!_subscribed) {
        _subscribed = true;
        if (translate) {
            _subs.recognizing = translate->OnRecognizing.Add(
                [this](const std::string& t, const std::string& tr, const std::string& l, const std::string& tl, double d,
                       const UtteranceTime& time) { Recognizing(t, tr, l, tl, d, time); });
            _subs.recognized = translate->OnRecognized.Add(
                [this](const std::string& t, const std::string& tr, const std::string& l, const std::string& tl, double d,
                       const UtteranceTime& time) { Recognized(t, tr, l, tl, d, time); });
            _subs.session = translate->OnSession.Add([this](int code, const std::string& m) { SessionStatus(code, m); });
        }
        if (speech) {
            _subs.synthesizing = speech->OnSynthesizingAudio.Add(
                [this](const std::vector<float>& samples, const std::string& language) {
                    OnSynthesizingAudio(samples, language);
                });
        }
    }
    platform::engine::MainThreadDispatcher::Instance();
}

// The handlers capture this, so they have to be removed before the controller goes away. Clearing
// the flag first makes a second call do nothing and lets a later Init subscribe again.
void MainController::Unsubscribe() {
    if (!_subscribed) return;
    _subscribed = false;
    if (translate) {
        translate->OnRecognizing.Remove(_subs.recognizing);
        translate->OnRecognized.Remove(_subs.recognized);
        translate->OnSession.Remove(_subs.session);
    }
    if (speech) speech->OnSynthesizingAudio.Remove(_subs.synthesizing);
}

void MainController::OnDestroy() {
    Unsubscribe();
    // The chunk handler belongs to a recording and not to Init, so Unsubscribe does not cover it.
    // It is still set here when the object is destroyed in the middle of a recording.
    if (recorder && _subs.chunk) recorder->OnChunkReady.Remove(_subs.chunk);
    if (_instance == this) {
        _instance = nullptr;
        services::UploadQueue::SetAppRunning(true);
    }
}

void MainController::OnApplicationQuit() {
    Log::Info("MainController OnApplicationQuit");
    _isRunning = false;
    if (_instance == this) services::UploadQueue::SetAppRunning(false);
    // Closing comes before the loop below because it can add this session's record to the pending
    // hand-overs; the other way round that record would miss the loop.
    if (_bRecognizing) CloseCurrentTranslate();
    // The queue file is durable: writing the entries before the player stops is enough.
    for (auto& copy : std::exchange(*_pendingHandOvers, {})) services::UploadQueue::Instance().AddToUploadQueue(*copy);
}

// --- credentials ---------------------------------------------------------------------

asio::awaitable<bool> MainController::GetOnlineParam(bool useLocal) {
    const auto& config = services::BackendConfig::Current();
    // A speech key the user set in the configuration (or PARLIVO_SPEECH_KEY), with its
    // cloud region, is the user's own choice: it wins over whatever the backend hands out.
    const bool localKey = !config.fallbackSpeechKey.empty() && !config.fallbackSpeechRegion.empty() &&
                          platform::speech::SpeechEngines::IsPlainRegion(config.fallbackSpeechRegion) &&
                          !platform::speech::SpeechEngines::IsRegistered(config.fallbackSpeechRegion);
    if (localKey) {
        data::UserData::SetSpeechKey(config.fallbackSpeechKey);
        data::UserData::SetSpeechRegion(config.fallbackSpeechRegion);
        SayWhichEngine(config.fallbackSpeechRegion, "a speech key set in the configuration");
        co_return true;
    }
    // The parameters carry the speech key, which the backend gives only to a signed-in
    // client: the request waits for a sign-in (a visitor's on a first start) instead of
    // going out unsigned and being refused.
    std::optional<services::OnlineParamRsp> answer;
    if (co_await services::Account::Instance().AwaitSignIn()) {
        answer = (co_await services::HttpRequest::GetOnlineParam(bridge::PluginProxy::getPackageName(),
                                                                  bridge::PluginProxy::getVersionCode()))
                     .data;
    } else {
        Log::Warning("GetOnlineParam: no sign-in could be made, so the backend was not asked");
    }
    if (answer) {
        Log::Info(Format("GetOnlineParam: {0}", "OnlineParamRsp"));
        auto region = answer->region.value_or("");
        if (!region.empty() && !platform::speech::SpeechEngines::IsPlainRegion(region)) {
            // The region becomes part of the host name the audio and the key go to: only a
            // plain name may. Any other is refused as a missing region is.
            Log::Warning(Format("GetOnlineParam: the backend's speech region is not a plain name ({0} characters); "
                                "refused, the configuration's fallback is used",
                                region.size()));
            // Dropping the answer leaves the stored key and region untouched; what follows is the
            // same as when no answer came.
            answer.reset();
        } else {
            // Both values are stored even when the region is empty. In that case there is no early
            // return: the caller gets false, or with useLocal the configuration's values overwrite
            // them.
            data::UserData::SetSpeechKey(answer->key.value_or(""));
            data::UserData::SetSpeechRegion(region);
            if (!region.empty()) {
                SayWhichEngine(region, "the backend's region");
                co_return true;
            }
        }
    }
    if (!useLocal) co_return false;
    data::UserData::SetSpeechKey(config.fallbackSpeechKey);
    data::UserData::SetSpeechRegion(config.fallbackSpeechRegion);
    // Without a region from either, no speech service can be reached.
    if (config.fallbackSpeechRegion.empty()) co_return false;
    SayWhichEngine(config.fallbackSpeechRegion, "the configuration's fallback region, the backend gave none");
    co_return true;
}

// Works out which engine serves the region and why, and reports it. The reasons are tested in
// order: the command line option, then the user's pick if it is the engine really chosen, then the
// local-only setting; if none applies, the caller's reason stands.
void MainController::SayWhichEngine(const std::string& region, const std::string& because) {
    namespace ps = platform::speech;
    auto engine = ps::SpeechEngines::EngineForRegion(region);
    std::string why = because;
    if (!ps::SpeechEngines::Override().empty()) {
        why = "the --engine option";
    } else if (!ps::SpeechEngines::UserChoice().empty() && engine == ps::SpeechEngines::UserChoice()) {
        why = "the engine picked in Settings";
    } else if (ps::SpeechEngines::LocalOnly() && !ps::SpeechEngines::IsRegistered(region)) {
        why = "speech.localOnly keeps the cloud region " + region + " on this device";
    }
    // The region is added for the cloud engine only, as in "speech engine: cloud (the backend's
    // region, region eastus)". The reason is part of the compared line, so a new reason for the
    // same engine is reported again.
    std::string line = "speech engine: " + engine + " (" + why + (engine == "cloud" ? ", region " + region : "") + ")";
    // Once per change, not once per session: a plain line on the terminal beside the page's
    // address, and the log's line.
    if (line == _engineLine) return;
    _engineLine = line;
    Log::Info(line);
    // Cuts the 15 characters of "speech engine: " off the front, since the terminal line has its
    // own "Speech: " label.
    std::fprintf(stderr, "Speech: %s\n", line.substr(std::string("speech engine: ").size()).c_str());
    std::fflush(stderr);
}

// Judges the stored values, whoever set them. The region decides first because it selects the
// engine, and the key matters only if that engine is the cloud one.
bool MainController::HasCredentials() const {
    auto region = data::UserData::SpeechRegion();
    if (region.empty()) return false;
    // A local engine needs no subscription key.
    if (platform::speech::SpeechEngines::EngineForRegion(region) != "cloud") return true;
    return !data::UserData::SpeechKey().empty();
}

// Makes sure a session can reach an engine, with the screen locked while the answer is awaited.
// Both outcomes after the wait unlock it again; when credentials are already stored, the screen is
// not locked at all.
asio::awaitable<bool> MainController::IsGetConfig() {
    if (HasCredentials()) co_return true;
    services::ScreenNotice::OnScreenLock(static_cast<std::int64_t>(ConfigLockSeconds));
    bool ok = co_await GetOnlineParam(true);
    // The local fallback answers even when the configuration names no usable engine.
    if (!ok || !HasCredentials()) {
        services::ScreenNotice::OnScreenUnlock();
        co_return false;
    }
    // The engines are initialised only after the new key and region have been stored by
    // GetOnlineParam.
    if (translate) translate->Init();
    if (speech) speech->Init();
    services::ScreenNotice::OnScreenUnlock();
    co_return true;
}

void MainController::ShowToast(const std::string& key) { services::ScreenNotice::ShowToast(key); }

// --- modes -----------------------------------------------------------------------------

asio::awaitable<void> MainController::StratRecognitionFromToAsync(data::LanguageType from, data::LanguageType to) {
    co_await StartMode(false, from, to);
}

void MainController::StratRecognitionBilingual(data::LanguageType first, data::LanguageType second) {
    // Spawned and not awaited: this returns to the caller before the credentials are checked or
    // the recording has started, and a failure shows only as a toast or in the log.
    Player::Instance().Spawn(StartMode(true, first, second), "StratRecognitionBilingual");
}

// Bilingual mode opens one session for both languages; otherwise two sessions are opened, one per
// direction, each filed under its source language. Uninitialized stands for the user's saved
// language.
asio::awaitable<void> MainController::StartMode(bool bilingual, data::LanguageType first, data::LanguageType second) {
    bool ok = co_await IsGetConfig();
    if (!ok) {
        ShowToast("Failed to get configuration");
        co_return;
    }
    // Tested after the wait, not before it: while the credentials were being fetched, another
    // start may have gone through, and a second one would open further sessions on top of it.
    if (_bRecognizing) co_return;
    if (!translate) {
        Log::Error("MainController: no recognizer in the scene, recognition does not start");
        co_return;
    }
    if (first == data::LanguageType::Uninitialized) first = data::UserData::FirstLanguage();
    if (second == data::LanguageType::Uninitialized) second = data::UserData::SecondLanguage();
    StartRecording();
    firstLanguage = data::Language::LauguageISO().At(first);
    secondLanguage = data::Language::LauguageISO().At(second);
    _recognizings.clear();
    if (bilingual) {
        int index = translate->StartContinuousRecognitionAsyncBilingual(firstLanguage, secondLanguage);
        _recognizings[firstLanguage] = index;
        // Comes after the map is filled, because SetRecordType finds the sessions to resume
        // through it. The one session then hears the microphone at once.
        SetRecordType(RecordType::All);
    } else {
        int a = translate->StartContinuousRecognitionAsyncFromTo(firstLanguage, secondLanguage);
        int b = translate->StartContinuousRecognitionAsyncFromTo(secondLanguage, firstLanguage);
        _recognizings[firstLanguage] = a;
        _recognizings[secondLanguage] = b;
        // Both directions are open but get no audio yet: MicrophoneRecord passes nothing on until
        // SetRecordType picks a language.
        SetRecordType(RecordType::None);
    }
    _bRecognizing = true;
}

// Calls the action with the index of each session the type covers. A language without a session is
// skipped, so in bilingual mode SecondLanguage normally reaches nothing: the session is filed
// under the first.
void MainController::ForEachSessionOf(speech::RecordType type, const std::function<void(int)>& action) {
    auto one = [&](const std::string& language) {
        auto it = _recognizings.find(language);
        if (it != _recognizings.end()) action(it->second);
    };
    switch (type) {
    case RecordType::All:
        for (auto& [language, index] : _recognizings) action(index);
        break;
    case RecordType::FirstLanguage: one(firstLanguage); break;
    case RecordType::SecondLanguage: one(secondLanguage); break;
    case RecordType::None: break;
    }
}

void MainController::SetRecordType(speech::RecordType value) {
    if (value == _recordType) return;
    if (translate) {
        // Pausing comes before resuming because the two sets can overlap. From FirstLanguage to
        // All, the first session is paused and then both are resumed; in the reverse order the
        // first would end up paused.
        ForEachSessionOf(_recordType, [this](int index) { translate->PauseRecognize(index); });
        ForEachSessionOf(value, [this](int index) { translate->ResumeRecognize(index); });
    }
    _recordType = value;
}

// The microphone stops before the sessions do, so no chunk is pushed to a session that has ended.
void MainController::StopRecognition() {
    if (!_bRecognizing) return;
    StopRecording();
    _recognizings.clear();
    Log::Info("==StopRecognition");
    if (translate) translate->StopAllContinuousRecognitions();
    // Set directly and not through SetRecordType: the session map is already empty, so there is
    // nothing left to pause.
    _recordType = RecordType::None;
    _bRecognizing = false;
}

// --- microphone ------------------------------------------------------------------------

void MainController::StartRecording() {
    if (player) {
        // A zero id means not subscribed. The test keeps a repeated start from adding a second
        // handler, and StopRecording puts the id back to zero.
        if (!_subs.audioPlay) _subs.audioPlay = player->OnAudioPlay.Add([](const std::vector<float>&) {});
        player->StartAudioPlay();
    }
    if (!recorder) {
        Log::Error("MainController: no microphone in the scene");
        return;
    }
    recorder->InitDevice();
    if (!_subs.chunk) _subs.chunk = recorder->OnChunkReady.Add([this](const AudioChunk& c) { MicrophoneRecord(c); });
    recorder->StartRecord();
    // Starts the watchdog's interval afresh. With the time of an earlier recording still in place,
    // the next Update would restart the microphone at once.
    _lastMicDataTime = Now();
}

void MainController::StopRecording() {
    if (recorder) {
        recorder->StopRecord(0);
        // Removed after StopRecord, so a chunk raised while the microphone stops still finds its
        // handler, with the sessions still open.
        if (_subs.chunk) recorder->OnChunkReady.Remove(_subs.chunk);
        _subs.chunk = 0;
        recorder->DestroyDevice();
    }
    if (player) {
        if (_subs.audioPlay) player->OnAudioPlay.Remove(_subs.audioPlay);
        _subs.audioPlay = 0;
        player->StopAudioPlay();
    }
}

// Handles one microphone chunk: it feeds the selected sessions and the level meters. The journal
// is told about the recording first, before the record type is tested, so it also knows the audio
// recorded while no session listens.
void MainController::MicrophoneRecord(const AudioChunk& chunk) {
    JournalRecording();
    if (_recordType == RecordType::None) return;
    _lastMicDataTime = Now();
    if (chunk.IsVoiceDetected && !chunk.Data.empty()) {
        // The meter's range is built from chunk peaks and not from single samples. Peaks of 0.5
        // and then 0.25 give 0.75 and 0.375; a sample of 0.5625 then shows as 0.5 and silence as
        // -1, so meter values can leave 0 to 1.
        normalizer.Update(1.5f * *std::max_element(chunk.Data.begin(), chunk.Data.end()));
    }
    // The sessions hear what the speaker said: the microphone's own samples, clamped to
    // 16 bits. The normaliser's output (silent until the first voiced chunk, then shifted
    // and rescaled) only drives the level meters.
    std::vector<float> normalised(chunk.Data.size());
    for (std::size_t i = 0; i < chunk.Data.size(); ++i) normalised[i] = normalizer.Normalize(chunk.Data[i]);
    auto pcm = platform::audio::FloatsToPcm16Bytes(chunk.Data);
    // The chunk was added to the recording just before it was raised: its first sample's
    // place there, which results map their stream offsets onto.
    std::optional<std::int64_t> at;
    if (recorder && recorder->RecordedSamples() >= std::int64_t(chunk.Data.size())) {
        // With 16000 samples recorded and a chunk of 160, the chunk starts at 15840. Without a
        // recorder, or with a count smaller than the chunk, the place stays empty and no negative
        // offset is passed on.
        at = recorder->RecordedSamples() - std::int64_t(chunk.Data.size());
    }
    if (translate) ForEachSessionOf(_recordType, [&](int index) { translate->PushData(index, pcm, at); });
    OnAudioRecording.Invoke(normalised);
}

void MainController::Update() {
    // Runs on each frame, recording or not, because journals of closed sessions may still be
    // waiting for disk space.
    RetryJournal();
    if (!recorder || !recorder->IsRecording()) return;
    // Watchdog: if no chunk has moved the time forward for longer than the limit, the recording is
    // stopped and started on the same device. The time is reset so that the restart gets a full
    // interval before the next attempt.
    if (Now() - _lastMicDataTime > MicWatchdogSeconds) {
        Log::Info("===Update StopRecording");
        recorder->StopRecord(0);
        recorder->StartRecord();
        _lastMicDataTime = Now();
    }
}

// --- results ---------------------------------------------------------------------------

void MainController::Recognizing(const std::string& text, const std::string& translateText,
                                 const std::string& language, const std::string& translateLanguage, double duration,
                                 const UtteranceTime& time) {
    Log::Info("MainController Recognizing");
    HandleResult({RecognizerType::Recognizeing, text, translateText, language, translateLanguage, duration, time.Offset,
                  time.End});
}

void MainController::Recognized(const std::string& text, const std::string& translateText,
                                const std::string& language, const std::string& translateLanguage, double duration,
                                const UtteranceTime& time) {
    Log::Info("MainController Recognized");
    HandleResult({RecognizerType::Recognized, text, translateText, language, translateLanguage, duration, time.Offset,
                  time.End});
}

// Takes interim and final results of all sessions. Storing and showing depend on the record type,
// and only final results are stored, since interim text is replaced by what follows. Read-aloud
// runs whatever the record type is and has its own switch.
void MainController::HandleResult(const TranslateResult& result) {
    if (_recordType != RecordType::None) {
        // Saved (and on disk) before it is shown: an utterance the user has seen survives a crash.
        if (_bSaveRecordData && _currentMessages && result.RecognizerType == RecognizerType::Recognized) {
            _currentMessages->AddRecord(result.SourceText, result.TranslationText, result.SourceLanguage,
                                        result.TranslationLanguage, result.Duration, result.Offset, result.End);
            JournalUtterance(result);
        }
        if (_bRecognizing) {
            Log::Info("RecognizeingMessageProcess");
            OnTranslation.Invoke(result);
        }
    }
    SpeechToText(result);
}

std::vector<std::string> MainController::SplitSentences(const std::string& text) {
    // Marks next to a digit do not split, so "3.5" stays whole, and neither does the full stop of
    // "No.".
    return platform::text::Regex::Cached(SentencePattern)->Split(text);
}

void MainController::SpeechToText(const TranslateResult& result) {
    if (!_bSpeectToText) return;
    Log::Info("SpeechToTextProcess");
    auto pieces = SplitSentences(result.TranslationText);
    const int count = static_cast<int>(pieces.size());
    std::string text;
    if (result.RecognizerType == RecognizerType::Recognized) {
        // A final result speaks what the interim ones left over. If two pieces were spoken and the
        // final text has five, pieces 2 to 4 go out with the end mark, and the index returns to 0
        // for the next utterance.
        for (int i = _speechIndex; i < count; ++i) text += pieces[i];
        text += "|";
        _speechIndex = 0;
    } else if (count - _speechIndex >= 2) {
        int keep = 2;
        const std::string& secondToLast = pieces[count - 2];
        auto endsWith = [&](std::string_view suffix) {
            return secondToLast.size() >= suffix.size() &&
                   secondToLast.compare(secondToLast.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        if (endsWith("\xEF\xBC\x8C") || endsWith(",")) keep = 3;
        int spoken = count - keep;
        // With three pieces held back the target can fall below the index: two new pieces after
        // index 4 give 6 - 3 = 3. The test keeps the index from moving back, which would speak a
        // piece twice.
        if (spoken >= _speechIndex) {
            for (int i = _speechIndex; i < spoken; ++i) text += pieces[i];
            _speechIndex = spoken;
        }
    }
    // The text is empty when nothing new was ready; PushSpeech drops it, since it has no letter or
    // digit.
    PushSpeech(text, result.TranslationLanguage);
}

void MainController::SessionStatus(int code, const std::string& message) {
    // Any code but the start of a session goes out as a translation error.
    if (code != SessionStarted) OnTranslationError.Invoke(code, message);
}

// --- read-aloud ----------------------------------------------------------------------------

void MainController::PushSpeech(const std::string& text, const std::string& language, double) {
    // A piece with nothing to say (an utterance that has no translation leaves only its
    // end mark) would come back as a silent clip that holds up the ones after it.
    if (!platform::text::Regex::Cached("[\\p{L}\\p{N}]")->IsMatch(text)) return;
    if (speech) speech->AddSpeech(SpeechData{text, 1.0f, language});
}

void MainController::StartSpeech() {
    if (_bSpeectToText) return;
    _bSpeectToText = true;
    // Counting from 0 means that read-aloud switched on in the middle of an utterance starts with
    // the beginning of that utterance's translation.
    _speechIndex = 0;
    if (speech) Player::Instance().Spawn(speech->StartContinueSpeech(), "StartContinueSpeech");
}

void MainController::StopSpeech() {
    if (!_bSpeectToText) return;
    if (speech) {
        // The speech loop is told to stop before its sentences are cleared, and the player's queue
        // is stopped last, so neither text nor audio of this run is left to play.
        speech->StopContineSpeech();
        speech->Sentences.clear();
    }
    _bSpeectToText = false;
    if (player) player->StopAudioPlay();
}

// The read-aloud switch stays on, so new translations are still added to the speech queue during
// the pause.
void MainController::PauseSpeech() {
    if (speech) speech->PauseSpeech();
    if (player) player->StopAudioPlay();
}

void MainController::OnSynthesizingAudio(const std::vector<float>& samples, const std::string& language) {
    Log::Info(Format("OnSynthesizingAudio {0}", samples.size()));
    if (samples.empty()) return;
    // The synthesizer delivers 24 kHz; the player runs at 16 kHz.
    auto resampled = AudioUtils::ChangeSampleRate(samples, 24000, 16000);
    // An empty result must not go further: the minimum and maximum below are read through
    // iterators that would point past the end.
    if (resampled.empty()) return;
    auto [lo, hi] = std::minmax_element(resampled.begin(), resampled.end());
    Log::Info(Format("OnSynthesizingAudio resampleData={0} max={1} min={2}", resampled.size(), *hi, *lo));
    // The samples are moved into the player's queue, so the log line that reads them has to stay
    // above.
    if (player) player->AddAudioData(std::move(resampled), AudioPlayChannel::Stereo);
}

// --- records -----------------------------------------------------------------------------

std::string MainController::StartRecordData(data::TranslationType type) {
    _currentTranslationType = type;
    // The record is created first because the message list and the journal are both tied to its
    // id.
    _currentRecordId = data::RecordData::AddTranslationRecord(type);
    _currentMessages = std::make_shared<data::MessageList>(_currentRecordId);
    _bSaveRecordData = true;
    JournalStart();
    return _currentRecordId;
}

// Only stops further utterances from being added. Those collected so far stay in the message list
// until SaveRecordData takes it.
void MainController::StopRecordData() {
    _bSaveRecordData = false;
    _currentTranslationType = data::TranslationType::NONE;
}

std::string MainController::SaveRecording() { return recorder ? recorder->SaveRecording() : std::string(); }

std::shared_ptr<data::TranslationRecord> MainController::SaveRecordData(std::optional<std::string> audioFile) {
    Log::Info("==SaveRecordData " + audioFile.value_or(""));
    // No value means there is nothing to save, while an empty name is a valid record without
    // audio.
    if (!audioFile || !_currentMessages) return nullptr;
    // Moving the list out makes a second call return null instead of saving the same session
    // again.
    auto messages = std::move(_currentMessages);
    bool saved = false;
    try {
        saved = messages->Save();
    } catch (const std::exception& e) {
        // A full disk: the journal keeps the session for the next start, which recovers it
        // as this record.
        Log::Error(std::string("==SaveRecordData: the message list cannot be written: ") + e.what());
        // Null is returned both for a session with nothing to save and for a failed write. This
        // flag tells CloseCurrentTranslate which it was, and so whether the journal must be kept.
        _recordNotSaved = true;
        return nullptr;
    }
    if (!saved) {
        // The entry was created when the session started; without a saved message list it would
        // stay behind as an empty record.
        data::RecordData::RemoveTranslationRecord(_currentRecordId);
        return nullptr;
    }
    std::shared_ptr<data::TranslationRecord> record;
    try {
        record = data::RecordData::UpdateTranslationRecord(_currentRecordId, *audioFile);
    } catch (const std::exception& e) {
        Log::Error(std::string("==SaveRecordData: the record cannot be written: ") + e.what());
        _recordNotSaved = true;
        return nullptr;
    }
    if (!record) return nullptr;
    // The hand-over works on its own copy, since it runs later and on another thread while the
    // stored record may change.
    std::shared_ptr<data::TranslationRecord> copy = record->Clone();
    // The delay is a frame timer, and frames end with the quit notice: a hand-over still
    // waiting then is done at once by OnApplicationQuit.
    _pendingHandOvers->push_back(copy);
    Player::Instance().After(UploadHandOverDelay, [pending = _pendingHandOvers, copy] {
        // The timer holds the list itself and not the controller, so it can fire after the
        // controller is gone. Finding nothing to erase means the quit has already handed this copy
        // over.
        if (std::erase(*pending, copy) == 0) return;
        asio::post(HandOverWorker(), [copy] { services::UploadQueue::Instance().AddToUploadQueue(*copy); });
    });
    return record;
}

// Ends the session and returns its record, or null if none was saved. Recognition stops first, so
// the recording is complete when its file is written and no chunk or new result arrives in
// between.
std::shared_ptr<data::TranslationRecord> MainController::CloseCurrentTranslate() {
    Log::Info("==CloseCurrentTranslate");
    StopRecognition();
    StopSpeech();
    _bSaveRecordData = false;
    _currentTranslationType = data::TranslationType::NONE;
    std::optional<std::string> audioFile;
    try {
        audioFile = SaveRecording();
    } catch (const std::exception& e) {
        // The recording is kept by the recorder for another attempt; the record is saved
        // without audio so its utterances are not lost.
        Log::Error(std::string("==CloseCurrentTranslate recording not saved: ") + e.what());
        audioFile = "";
    }
    // Noted before the record is saved: if that fails or the process dies, the journal already
    // names the audio file for the recovery.
    JournalAudioFile(*audioFile);
    _recordNotSaved = false;
    auto record = SaveRecordData(audioFile);
    if (_recordNotSaved && _journal) {
        // The message list could not be written (a full disk): the journal stays, with what
        // it could still write, for the next start to recover.
        _journal->Retry();
        Log::Warning("==CloseCurrentTranslate: the record could not be saved; its journal is kept for the next start");
        // A journal that still has unwritten entries stays in memory, where RetryJournal goes on
        // trying. Otherwise it is only released, without Finish, so it remains for the next start.
        if (_journal->StorageFull()) _unsavedJournals.push_back(std::move(_journal));
        _journal.reset();
    } else {
        JournalEnd();
    }
    return record;
}

// --- session journal ----------------------------------------------------------------------

void MainController::JournalStart() {
    // A journal still open belongs to a session that never closed: the next start recovers it.
    _journal.reset();
    try {
        auto record = data::RecordData::TranslationRecords().GetRecord(_currentRecordId);
        // Without a stored record there is no journal, and the other journal steps then do
        // nothing. A failure here is logged and the session goes on.
        if (record) _journal = data::SessionJournal::Begin(*record);
        JournalRecording();
    } catch (const std::exception& e) {
        Log::Error(std::string("==session journal not started, a crash would lose this session: ") + e.what());
        _journal.reset();
    }
}

void MainController::JournalUtterance(const TranslateResult& result) {
    if (!_journal) return;
    try {
        _journal->AddMessage({result.SourceText, result.TranslationText, result.SourceLanguage, result.TranslationLanguage,
                              result.Duration, result.Offset, result.End, std::nullopt});
    } catch (const std::exception& e) {
        // Logged and not passed on, so a journal failure does not keep the utterance from being
        // shown.
        Log::Error(std::string("==session journal: ") + e.what());
    }
    // Called right away so that a disk which has just filled up is reported with this utterance.
    RetryJournal();
}

void MainController::JournalRecording() {
    if (!_journal || !recorder) return;
    try {
        // Repeated for each chunk, so a spool file that appears or changes after the session began
        // is noted too.
        _journal->NoteAudio(recorder->SpoolFile());
    } catch (const std::exception& e) {
        Log::Error(std::string("==session journal: ") + e.what());
    }
}

void MainController::JournalAudioFile(const std::string& audioFile) {
    if (!_journal) return;
    try {
        _journal->NoteAudioFile(audioFile);
    } catch (const std::exception& e) {
        Log::Error(std::string("==session journal: ") + e.what());
    }
}

// Runs on each frame but writes at most once per retry interval while some journal is full. The
// waiting journals are released together, once none is full any more.
void MainController::RetryJournal() {
    auto full = [this] {
        return (_journal && _journal->StorageFull()) ||
               std::any_of(_unsavedJournals.begin(), _unsavedJournals.end(), [](auto& j) { return j->StorageFull(); });
    };
    if (!full()) {
        _unsavedJournals.clear();
        // Zero makes the notice due at once the next time storage fills up, instead of after the
        // rest of an old interval.
        _storageNoticeAt = 0;
        return;
    }
    double now = Now();
    if (now >= _journalRetryAt) {
        _journalRetryAt = now + JournalRetrySeconds;
        if (_journal) _journal->Retry();
        for (auto& j : _unsavedJournals) j->Retry();
        if (!full()) {
            _unsavedJournals.clear();
            _storageNoticeAt = 0;
            return;
        }
    }
    // A lasting notice: shown again while the conversation is not being saved.
    if (now >= _storageNoticeAt) {
        _storageNoticeAt = now + StorageNoticeSeconds;
        ShowToast("Storage is full: this conversation is not being saved");
    }
}

void MainController::JournalEnd() {
    // Finish marks the session as closed. Releasing the journal without it, as
    // CloseCurrentTranslate does after a failed save, leaves it to be recovered.
    if (_journal) _journal->Finish();
    _journal.reset();
}

} // namespace parlivo::speech
