#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/MessageData.h"
#include "data/RecordData.h"
#include "platform/Asio.h"
#include "platform/ui/Element.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/ViewBinder.h"
#include "ui/LevelMeter.h"
#include "ui/UIView.h"

namespace parlivo::screens {

// The detail screen's initial parameter.
struct RecordItemParam {
    std::shared_ptr<data::TranslationRecord> data;
    std::shared_ptr<data::MessageList> message;
    std::shared_ptr<platform::ui::VisualTreeAsset> msgItemAsset; // "UI/BubbleTranslateItem"
    std::function<void()> onDel;                                 // after the record was deleted
};

// One message of the detail list, over a clone of the bubble layout.
class BubbleItem {
public:
    // The bubbles' colour, which the design system's "bubble-recorded" paints.
    static constexpr platform::ui::Color FirstLangBgColor{0.16862746f, 0.18039216f, 0.23921569f, 1};

    // onTap runs on a tap (or Enter) that is not the end of a long press.
    // onEdit adds "Edit" to the long press's menu.
    BubbleItem(platform::ui::Element& parent, const platform::ui::VisualTreeAsset& asset, const data::MessageRecord& message,
               std::function<void()> onTap = {}, std::function<void()> onEdit = {});
    // Shows a line's texts again (after a correction).
    void SetTexts(const data::MessageRecord& message);
    platform::ui::Element* Root() const { return _root.get(); }
    // Marks the bubble whose words are being played.
    void SetSpeaking(bool speaking);
    bool Speaking() const;

private:
    std::shared_ptr<platform::ui::Element> _root;
    platform::ui::Element* _itemRoot = nullptr;
    platform::ui::Element* _firstLangContent = nullptr;
    platform::ui::Element* _secondLangContent = nullptr;
};

// The waveform of a recording: samples per bar, the bar peaks and heights, whole seconds.
struct WaveBars {
    int chunk = 0;
    std::vector<float> peaks;
    std::vector<float> heights;
    int wavLength = 0;
};

// A saved record: its conversation as bubbles, the recording's waveform with play/pause and
// seeking, and a menu to copy, export, delete or open the smart assistant.
class RecordDetailView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/RecordDetailLayoutUI";
    static constexpr const char* BubbleAssetPath = "UI/BubbleTranslateItem";
    static constexpr int SampleRate = 16000;

    // Opens the detail screen in the current scene with the given (or the named) layout.
    static RecordDetailView* Open(RecordItemParam param, std::shared_ptr<platform::ui::VisualTreeAsset> asset = nullptr);

    void OnCreate() override;
    void Destroy() override;

    void onPressBack();
    void onPressMore();
    void onCloseMore();
    void onPressCopy();
    void onPressExport();
    // The subtitle files alone, as one archive to the share sheet.
    void onPressSubtitles();
    void onPressDelete();
    void OnPressConfirm();
    void OnPressCloseConfirm();
    void onPressEdit();
    void OnPressPlay();
    void onPressSmartAssistant();
    // Opens a line's text for correcting; saving translates it again and saves the list.
    void EditLine(std::size_t index);
    void OnPressSaveEdit();
    void OnPressRestoreEdit();
    std::optional<std::size_t> EditingIndex() const { return _editing; }
    bool SavingEdit() const { return _savingEdit; }
    void Playing();
    // Plays the recording from the utterance's start to its end; nothing for an utterance
    // without a place in the recording (records made before lines kept their times).
    void PlayUtterance(std::size_t index);
    asio::awaitable<void> DrawWav(std::string filename);

    // At least one sample per bar, so a recording shorter than the bar count still draws.
    static WaveBars ComputeWave(const std::vector<float>& samples, float width);
    // "mm:ss" of whole seconds.
    static std::string FormatWavTime(int seconds);
    // The entry names of the export archive for a base name.
    static std::string ExportTextName(const std::string& base) { return base + "_export.txt"; }
    // The recording's entry is named by what the file holds (a session's recording is an
    // MP3, an imported one may be a WAV): "_export.mp3" or "_export.wav", else the stored
    // file's own extension.
    static std::string ExportAudioName(const std::string& base, const std::filesystem::path& recording);
    static std::string ExportZipName(const std::string& base) { return base + "_export.zip"; }
    static std::string SubtitlesZipName(const std::string& base) { return base + "_subtitles.zip"; }

    const ui::ViewBinder& Binder() const { return _bind; }
    const RecordItemParam& Param() const { return _recordData; }
    bool IsPlay() const { return _isPlay; }
    const std::vector<platform::ui::Element*>& Bars() const { return _wave.Bars(); }
    int Chunk() const { return _chunk; }
    float WavLength() const { return _wavLength; }
    const std::vector<BubbleItem>& Bubbles() const { return _bubbles; }
    // The utterance being played (or last played), if any.
    std::optional<std::size_t> SpeakingIndex() const { return _speaking; }
    // The utterance whose span holds a position of the recording (seconds).
    static std::optional<std::size_t> UtteranceAt(const std::vector<data::MessageRecord>& records, double second);

private:
    std::string BaseName() const;
    void ShowPanel(bool menu);
    void HidePanel();
    void MarkSpeaking(std::optional<std::size_t> index);
    asio::awaitable<void> SaveEdit(std::size_t index, std::string text);
    void ShowOutdated();
    void WatchUtteranceEnd();

    ui::ViewBinder _bind;
    RecordItemParam _recordData;
    bool _isPlay = false;
    std::vector<float> _wavs;
    ui::LevelMeter _wave;
    int _chunk = 0;
    float _wavLength = 0;
    float _lastSliderValue = 0;
    platform::ui::Element::ScheduleId _playing = 0;
    std::vector<std::pair<platform::ui::Element*, platform::ui::Element::CallbackId>> _pointerHandlers;

    platform::ui::Button *_btnBack, *_btnMore, *_btnEdit, *_btnSmart, *_btnPlay;
    platform::ui::Element *_zn01, *_zn02, *_iconPlay, *_iconPause;
    platform::ui::Element *_topName, *_bottomDate, *_bottomName, *_wavBegin, *_wavEnd;
    platform::ui::ScrollView* _scrollView;
    platform::ui::Element *_wavMiddle, *_voiceRecord, *_voiceButtons, *_voiceWav;
    platform::ui::Slider* _wavSlider;
    platform::ui::Element *_popMore, *_moreTopBg, *_titleClose, *_funcCopy, *_funcExport, *_funcSubtitles, *_moreDelete;
    platform::ui::Element *_popMenu, *_popConfirm, *_btnConfirmClose, *_btnConfirm, *_btnCancel;
    platform::ui::Element *_popEdit, *_btnEditClose, *_editRecognized, *_btnEditRestore, *_btnEditSave, *_outdated;
    platform::ui::TextField* _editSource;
    platform::ui::Button* _btnRemake;
    std::optional<std::size_t> _editing;
    bool _savingEdit = false;
    int _focusRequests = 0;
    std::vector<BubbleItem> _bubbles;
    std::optional<std::size_t> _speaking;
    // While one utterance plays: where it ends (seconds), watched every frame.
    std::optional<double> _utteranceEnd;
    platform::ui::Element::ScheduleId _endWatch = 0;
    // The list follows the spoken bubble until the user drags it.
    bool _follow = true;
};

} // namespace parlivo::screens
