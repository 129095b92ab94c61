#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/LanguageData.h"
#include "data/RecordData.h"
#include "platform/Asio.h"
#include "platform/engine/Component.h"
#include "platform/engine/Event.h"
#include "speech/DynamicNormalizer.h"
#include "speech/TranslateResult.h"

namespace parlivo::app {
class UIController;
}
namespace parlivo::data {
class MessageList;
class SessionJournal;
}

namespace parlivo::speech {

class MicrophoneRecord;
class AudioPlayer;
class Translate;
class Speech;
struct AudioChunk;

// Ties the speech pipeline together and is the only entry point of the translation
// screens: credentials, mode start and stop, routing microphone chunks to the sessions,
// results to the screen, the message list and read-aloud, synthesised audio to the
// player, and saving the record when a translation closes. Main thread only.
class MainController : public platform::engine::Component {
public:
    static MainController* Instance() { return _instance; }

    app::UIController* UIControl() const { return m_UIController; }
    bool IsRunning() const { return _isRunning; }
    // What IsRunning of the current controller says (true with no controller), for other
    // threads such as the upload loop's: they must not read a main-thread object. The
    // upload queue keeps the flag; the controller sets it.
    static bool AppRunning();

    // The scene's components this controller drives (found on its own object by default).
    void SetComponents(app::UIController* ui, MicrophoneRecord* recorder, AudioPlayer* player, Translate* translate,
                       Speech* speech);

    speech::RecordType RecordType() const { return _recordType; }
    void SetRecordType(speech::RecordType value);

    // Called once the first scene is fitted.
    void Init();

    asio::awaitable<void> StratRecognitionFromToAsync(data::LanguageType from, data::LanguageType to);
    void StratRecognitionBilingual(data::LanguageType first, data::LanguageType second);
    void StopRecognition();
    std::shared_ptr<data::TranslationRecord> CloseCurrentTranslate();
    bool IsRecognizing() const { return _bRecognizing; }

    std::string StartRecordData(data::TranslationType type);
    void StopRecordData();
    std::shared_ptr<data::TranslationRecord> SaveRecordData(std::optional<std::string> audioFile);
    std::string SaveRecording();

    void StartSpeech();
    void StopSpeech();
    void PauseSpeech();
    void PushSpeech(const std::string& text, const std::string& language, double SpeechRate = 1);
    bool IsSpeaking() const { return _bSpeectToText; }

    void StartRecording();
    void StopRecording();

    asio::awaitable<bool> GetOnlineParam(bool useLocal);
    // One line on the terminal saying which engine serves and why, when that changes.
    void SayWhichEngine(const std::string& region, const std::string& because);
    asio::awaitable<bool> IsGetConfig();

    platform::Event<const TranslateResult&> OnTranslation;
    platform::Event<const std::vector<float>&> OnAudioRecording;
    // (code, message) of a session that did not just start: a SessionCode.
    platform::Event<int, const std::string&> OnTranslationError;

    // The read-aloud split of a translation: the pieces between the sentence marks.
    static std::vector<std::string> SplitSentences(const std::string& text);
    int SpeechIndex() const { return _speechIndex; }
    const std::map<std::string, int>& Recognizings() const { return _recognizings; }
    const std::shared_ptr<data::MessageList>& CurrentMessages() const { return _currentMessages; }

    // Seconds a finished record waits before it goes to the upload queue.
    static constexpr double UploadHandOverDelay = 0.2;
    static constexpr double MicWatchdogSeconds = 2.0;
    static constexpr double ConfigLockSeconds = 5.0;

    MainController();
    ~MainController() override;

protected:
    void Awake() override;
    void Start() override;
    void Update() override;
    void OnApplicationQuit() override;
    void OnDestroy() override;

private:
    asio::awaitable<void> FirstStart();
    asio::awaitable<void> StartMode(bool bilingual, data::LanguageType first, data::LanguageType second);
    void MicrophoneRecord(const AudioChunk& chunk);
    void Recognizing(const std::string& text, const std::string& translate, const std::string& language,
                     const std::string& translateLanguage, double duration, const UtteranceTime& time);
    void Recognized(const std::string& text, const std::string& translate, const std::string& language,
                    const std::string& translateLanguage, double duration, const UtteranceTime& time);
    void HandleResult(const TranslateResult& result);
    void SpeechToText(const TranslateResult& result);
    void SessionStatus(int code, const std::string& message);
    void OnSynthesizingAudio(const std::vector<float>& samples, const std::string& language);
    void ForEachSessionOf(speech::RecordType type, const std::function<void(int)>& action);
    bool HasCredentials() const;
    void Unsubscribe();
    void ShowToast(const std::string& key);
    // The running session's journal (finished utterances and recording on disk as they
    // form); a failure to write it is logged and the session goes on.
    void JournalStart();
    void JournalUtterance(const TranslateResult& result);
    void JournalRecording();
    void JournalAudioFile(const std::string& audioFile);
    void JournalEnd();

    static inline MainController* _instance = nullptr;

    app::UIController* m_UIController = nullptr;
    speech::MicrophoneRecord* recorder = nullptr;
    AudioPlayer* player = nullptr;
    speech::Translate* translate = nullptr;
    speech::Speech* speech = nullptr;

    bool _isRunning = false;
    data::TranslationType _currentTranslationType = data::TranslationType::NONE;
    bool _bRecognizing = false;
    bool _bStarting = false; // a mode start is waiting for its credentials
    bool _bSpeectToText = false;
    int _speechIndex = 0;
    bool _bSaveRecordData = false;
    std::string _currentRecordId;
    std::shared_ptr<data::MessageList> _currentMessages;
    // Saved records whose hand-over to the upload queue still waits (shared with the timers).
    std::shared_ptr<std::vector<std::shared_ptr<data::TranslationRecord>>> _pendingHandOvers =
        std::make_shared<std::vector<std::shared_ptr<data::TranslationRecord>>>();
    std::unique_ptr<data::SessionJournal> _journal;
    // While the journal cannot be written (the disk is full): retried, and the notice
    // shown again, every JournalRetrySeconds.
    static constexpr double JournalRetrySeconds = 3.0;
    static constexpr double StorageNoticeSeconds = 10.0;
    double _journalRetryAt = 0;
    double _storageNoticeAt = 0;
    bool _recordNotSaved = false; // the last SaveRecordData could not write the message list
    // Journals of sessions closed while the disk was full, kept (and retried) until what
    // they hold in memory is written; the next start recovers them.
    std::vector<std::unique_ptr<data::SessionJournal>> _unsavedJournals;
    void RetryJournal();
    double _lastMicDataTime = 0;
    std::string firstLanguage;
    std::string secondLanguage;
    speech::RecordType _recordType = speech::RecordType::None;
    std::map<std::string, int> _recognizings;
    DynamicNormalizer normalizer;

    struct Subscriptions {
        int recognizing = 0, recognized = 0, session = 0, synthesizing = 0, chunk = 0, audioPlay = 0;
    } _subs;
    bool _subscribed = false;
    std::string _engineLine; // the last "speech engine:" line said
};

} // namespace parlivo::speech
