/*
 * Shows one saved record: its lines as bubbles, its recording as a waveform with a slider, and a
 * panel to copy, export, correct or delete it. OnCreate binds the elements, makes one bubble per
 * line and spawns DrawWav, which loads the samples and sets the bars, _chunk and _wavLength that
 * playback is measured by. OnPressPlay flips between playing and paused; a 100 ms timer then runs
 * Playing, which keeps the cursor, slider and marked bubble in step with the audio position.
 * Coroutines can finish after the screen is closed, so they test the alive flag before they touch
 * members again.
 */
#include "screens/RecordDetailView.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "app/SceneManager.h"
#include "bridge/MyUtils.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/store/Files.h"
#include "platform/store/Profile.h"
#include "platform/text/Json.h"
#include "platform/text/ZipWriter.h"
#include "data/Subtitles.h"
#include "data/UserData.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/TextTranslation.h"
#include "platform/text/Format.h"
#include "screens/RecordLayout.h"
#include "screens/ResultText.h"
#include "screens/SmartAssistantUILayout.h"
#include "screens/Toast.h"
#include "services/UploadQueue.h"
#include "speech/AudioPlayer.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/LongPressButton.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

using platform::Log;
using platform::engine::Player;
using namespace platform::ui;
using ui::ElementExt;

namespace {
std::string LocalTime(std::int64_t unixSeconds, const char* format) {
    return bridge::MyUtils::ConvertFromTimestamp(unixSeconds).ToString(format);
}

// The slider keeps its value as text, so three decimals are what survives: 33.33333 is stored as
// "33.333". Code that sets the slider reads the value back for this reason.
std::string SliderText(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}
} // namespace

// --- BubbleItem ---------------------------------------------------------------------------

BubbleItem::BubbleItem(Element& parent, const VisualTreeAsset& asset, const data::MessageRecord& message,
                       std::function<void()> onTap, std::function<void()> onEdit) {
    // CloneTree reports where the new children start and how many there are. With none, the bubble
    // stays without a root, and the other methods test their elements for null before using them.
    int first = 0, count = 0;
    asset.CloneTree(&parent, first, count);
    if (count == 0) return;
    _root = parent.ChildAt(static_cast<std::size_t>(first))->Shared();
    Element* itemRoot = QueryFirst(_root.get(), {"face-item-root", {}, std::nullopt});
    if (!itemRoot) itemRoot = _root.get();
    _itemRoot = itemRoot;
    auto find = [itemRoot](const char* name) { return QueryFirst(itemRoot, {name, {}, std::nullopt}); };
    ElementExt::SetVisible(find("container-recording"), false);
    ElementExt::SetVisible(find("container-title"), false);
    ElementExt::SetVisible(find("container-first-lang"), true);
    ElementExt::SetVisible(find("container-2rd-lang"), true);
    if (auto* bg = find("img-bg")) bg->AddToClassList("bubble-recorded");
    _firstLangContent = find("first-lang-content");
    _secondLangContent = find("second-lang-content");
    SetTexts(message);
    if (auto* press = Q<ui::LongPressButton>(itemRoot, "btn-long-press")) {
        // The menu reads the texts from the elements at the moment of the long press, so a line
        // corrected after the bubble was built is copied in its new wording.
        Element* first_ = _firstLangContent;
        Element* second_ = _secondLangContent;
        // A long press ends with a click on release: that click is not a tap.
        auto longPressed = std::make_shared<bool>(false);
        // Cleared at each new press, so a long press whose release brought no click does not
        // swallow the next real tap.
        press->pressed.Add([longPressed] { *longPressed = false; });
        press->longPressed.Add([first_, second_, longPressed, onEdit] {
            *longPressed = true;
            ResultText::ShowCopyMenu(first_ ? first_->Text() : "", second_ ? second_->Text() : "", onEdit);
        });
        if (onTap) {
            press->AddClicked([longPressed, onTap] {
                // The exchange reads the flag and clears it in one step: the click that ends a
                // long press is dropped and the one after it counts as a tap.
                if (std::exchange(*longPressed, false)) return;
                onTap();
            });
        }
    }
}

// Used for the first fill and again by SaveEdit after a correction. Each text gets the font of its
// own language, and a missing text is written as empty so that no older text stays on screen.
void BubbleItem::SetTexts(const data::MessageRecord& message) {
    if (_firstLangContent) {
        ResultText::ApplyFont(_firstLangContent, message.SourceLanguage);
        _firstLangContent->SetText(message.Source.value_or(""));
    }
    if (_secondLangContent) {
        ResultText::ApplyFont(_secondLangContent, message.TranslateLanguage);
        _secondLangContent->SetText(message.Translate.value_or(""));
    }
}

// The class on the element is the whole state; Speaking reads it back from there, so there is no
// separate flag to keep in step.
void BubbleItem::SetSpeaking(bool speaking) {
    if (_itemRoot) _itemRoot->EnableInClassList("bubble-speaking", speaking);
}

bool BubbleItem::Speaking() const { return _itemRoot && _itemRoot->ClassListContains("bubble-speaking"); }

// --- RecordDetailView ---------------------------------------------------------------------

RecordDetailView* RecordDetailView::Open(RecordItemParam param, std::shared_ptr<VisualTreeAsset> asset) {
    // Returns null when there is no current scene, so a caller that uses the result must test it.
    auto* ui = app::SceneManager::Current();
    if (!ui) {
        Log::Error("RecordDetailView: no current scene to open the detail in");
        return nullptr;
    }
    ui::UIViewOption<RecordDetailView> opt(AssetPath);
    opt.asset = std::move(asset);
    // OnCreate takes this back with any_cast to RecordItemParam; a value of another type here
    // would open the screen as if it had no record.
    opt.initParam = std::move(param);
    return ui->AddView(opt);
}

// Cuts the samples into equal chunks and makes one bar from the highest sample of each. With width
// 404 and 16050 samples, 100 bars are wanted, the chunk is floor(160.5) = 160, and rounding up
// gives 101 bars, the last covering only 50 samples. Empty samples give an empty result.
WaveBars RecordDetailView::ComputeWave(const std::vector<float>& samples, float width) {
    WaveBars w;
    if (samples.empty()) return w;
    // One bar for every 4 units of width, with 4 units set aside. At least one bar is wanted,
    // which keeps the division below valid for a very narrow element.
    const double wanted = std::max(1.0, (double(width) - 4) * 0.25);
    w.chunk = std::max(1, int(std::floor(double(samples.size()) / wanted)));
    const std::size_t bars = (samples.size() + std::size_t(w.chunk) - 1) / std::size_t(w.chunk);
    w.peaks.reserve(bars);
    for (std::size_t k = 0; k < bars; ++k) {
        auto begin = samples.begin() + std::ptrdiff_t(k * std::size_t(w.chunk));
        auto end = samples.begin() + std::ptrdiff_t(std::min(samples.size(), (k + 1) * std::size_t(w.chunk)));
        w.peaks.push_back(*std::max_element(begin, end));
    }
    // Stretching the top by half keeps the loudest bar below full height: peaks 0.1 and 0.5 give
    // max 0.75 and min 0.1, so the heights are 2 and about 31.5. In a silent recording both limits
    // are 0, and the fixed 26 avoids dividing zero by zero.
    const float max = 1.5f * *std::max_element(w.peaks.begin(), w.peaks.end());
    const float min = *std::min_element(w.peaks.begin(), w.peaks.end());
    for (float p : w.peaks) w.heights.push_back(max == min ? 26.0f : ((p - min) / (max - min)) * 48 + 2);
    // The fraction of a second is dropped: 59.9 seconds become 59. DrawWav passes this on as
    // _wavLength, the length that slider seeks are scaled by.
    w.wavLength = int(samples.size() / SampleRate);
    return w;
}

// Minutes are not carried into hours: 75 gives "01:15" and 3675 gives "61:15".
std::string RecordDetailView::FormatWavTime(int seconds) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", seconds / 60, seconds % 60);
    return buf;
}

// The buttons and panel parts are wired before the record is looked at, so the back button still
// works when the screen was opened without a record and the method returns early.
void RecordDetailView::OnCreate() {
    _bind = ui::ViewBinder(AssetPath, Root());
    _btnBack = _bind.Bind<Button>("btn-back");
    _btnMore = _bind.Bind<Button>("btn-right-more");
    _btnEdit = _bind.Bind<Button>("btn-edit");
    _btnSmart = _bind.Bind<Button>("btn-smart-assistant");
    _btnPlay = _bind.Bind<Button>("btn-play");
    _zn01 = _bind.Bind("zn01");
    _zn02 = _bind.Bind("zn02");
    _iconPlay = _bind.Bind("icon-play");
    _iconPause = _bind.Bind("icon-pause");
    _topName = _bind.Bind<Label>("middle-top-name");
    _bottomDate = _bind.Bind<Label>("middle-bottom-date");
    _bottomName = _bind.Bind<Label>("middle-bottom-name");
    _wavBegin = _bind.Bind<Label>("wav-begin");
    _wavEnd = _bind.Bind<Label>("wav-end");
    _scrollView = _bind.Bind<ScrollView>("scrollView");
    _wavMiddle = _bind.Bind("wavMiddle");
    _voiceRecord = _bind.Bind("voice-record");
    _voiceButtons = _bind.Bind("voice-buttons");
    _voiceWav = _bind.Bind("voiceWav");
    _wavSlider = _bind.Bind<Slider>("wavSlider");
    _popMore = _bind.Bind("pop-more");
    _moreTopBg = _bind.Bind("more-top-bg");
    _titleClose = _bind.Bind("title-close");
    _funcCopy = _bind.Bind("func-copy");
    _funcExport = _bind.Bind("func-export");
    _funcSubtitles = _bind.Bind("func-subtitles");
    _moreDelete = _bind.Bind("more-delete-record");
    _popMenu = _bind.Bind("pop-menu");
    _popConfirm = _bind.Bind("pop-confirm");
    _btnConfirmClose = _bind.Bind("btn-confirm-close");
    _btnConfirm = _bind.Bind("btn-confirm");
    _btnCancel = _bind.Bind("btn-cancel");
    _popEdit = _bind.Bind("pop-edit");
    _btnEditClose = _bind.Bind("btn-edit-close");
    _editSource = _bind.Bind<TextField>("edit-source");
    _editRecognized = _bind.Bind<Label>("edit-recognized");
    _btnEditRestore = _bind.Bind("btn-edit-restore");
    _btnEditSave = _bind.Bind("btn-edit-save");
    _outdated = _bind.Bind("assistant-outdated");
    _btnRemake = _bind.Bind<Button>("btn-assistant-remake");
    _bind.Report();

    SetButtonCallback(_btnBack, [this] { onPressBack(); });
    SetButtonCallback(_btnMore, [this] { onPressMore(); });
    SetButtonCallback(_btnEdit, [this] { onPressEdit(); });
    SetButtonCallback(_btnSmart, [this] { onPressSmartAssistant(); });
    SetButtonCallback(_btnPlay, [this] { OnPressPlay(); });
    SetButtonCallback(_btnRemake, [this] { onPressSmartAssistant(); });
    // The panel's parts react to the pointer's release; a release on the panel's own top
    // stops there so that only the backdrop closes it.
    auto onRelease = [this](Element* e, std::function<void(UIEvent&)> action) {
        // The id is kept beside its element because Destroy needs both to unregister the handler,
        // which captures this view.
        _pointerHandlers.emplace_back(e, e->RegisterCallback("pointerup", std::move(action)));
    };
    // A release on a child bubbles up to the backdrop with the child as its target, so the
    // comparison lets only a release on the backdrop itself close the panel.
    onRelease(_popMore, [this](UIEvent& e) { if (e.target == _popMore) onCloseMore(); });
    onRelease(_moreTopBg, [](UIEvent& e) { e.StopPropagation(); });
    onRelease(_titleClose, [this](UIEvent& e) { e.StopPropagation(); onCloseMore(); });
    onRelease(_funcCopy, [this](UIEvent& e) { e.StopPropagation(); onPressCopy(); });
    onRelease(_funcExport, [this](UIEvent& e) { e.StopPropagation(); onPressExport(); });
    onRelease(_funcSubtitles, [this](UIEvent& e) { e.StopPropagation(); onPressSubtitles(); });
    onRelease(_moreDelete, [this](UIEvent& e) { e.StopPropagation(); onPressDelete(); });
    onRelease(_btnConfirmClose, [this](UIEvent& e) { e.StopPropagation(); OnPressCloseConfirm(); });
    onRelease(_btnCancel, [this](UIEvent& e) { e.StopPropagation(); OnPressCloseConfirm(); });
    onRelease(_btnConfirm, [this](UIEvent& e) { e.StopPropagation(); OnPressConfirm(); });
    onRelease(_btnEditClose, [this](UIEvent& e) { e.StopPropagation(); HidePanel(); });
    onRelease(_btnEditRestore, [this](UIEvent& e) { e.StopPropagation(); OnPressRestoreEdit(); });
    onRelease(_btnEditSave, [this](UIEvent& e) { e.StopPropagation(); OnPressSaveEdit(); });
    ElementExt::SetVisible(_popMore, false);

    // The pointer form of any_cast gives null for a missing or different parameter instead of
    // throwing, so that case ends in the check below.
    if (const auto* param = std::any_cast<RecordItemParam>(&InitParam())) _recordData = *param;
    if (!_recordData.data) {
        Log::Error("RecordDetailView: opened without a record");
        return;
    }
    // A caller may pass the record without its lines; the list is then made from the record's file
    // name. The rest of OnCreate uses message without testing it, so this has to come first.
    if (!_recordData.message) _recordData.message = std::make_shared<data::MessageList>(_recordData.data->File.value_or(""));
    const auto& record = *_recordData.data;
    _topName->SetText(LocalTime(record.StartTime, "MM/dd HH:mm"));
    _bottomDate->SetText(LocalTime(record.StartTime, "yyyy/MM/dd HH:mm:ss"));
    _bottomName->SetText(RecordLayout::TypeCaption(record.Type));
    _wavSlider->AddToClassList("wav-slider");
    // The slider holds a percentage of the waveform, 0 to 100. Playback writes values with three
    // decimals, so the step must allow fractions.
    _wavSlider->SetAttribute("data-min", "0");
    _wavSlider->SetAttribute("data-max", "100");
    _wavSlider->SetAttribute("data-step", "any");
    _wavSlider->SetAttribute("aria-label", ui::Lang::K("Seek"));
    _wavSlider->SetValueWithoutNotify(SliderText(0));

    if (_recordData.msgItemAsset) {
        const auto& records = _recordData.message->records;
        for (std::size_t i = 0; i < records.size(); ++i) {
            // Bubbles are added in record order, so bubble i shows record i; MarkSpeaking and
            // SaveEdit rely on that. Without an item asset there are no bubbles, which is why
            // those methods compare the index with the bubble count.
            _bubbles.emplace_back(*_scrollView, *_recordData.msgItemAsset, records[i], [this, i] { PlayUtterance(i); },
                                  [this, i] { EditLine(i); });
        }
    }
    // A drag of the list means the user is reading elsewhere: playback stops moving it.
    _pointerHandlers.emplace_back(_scrollView, _scrollView->RegisterCallback(
                                                   "pointermove",
                                                   [this](UIEvent& e) {
                                                       // Moves without a touch, or without vertical
                                                       // movement, do not count as a drag. Starting
                                                       // playback or tapping a line turns following on
                                                       // again.
                                                       if (e.dy != 0 && e.touchCount > 0) _follow = false;
                                                   },
                                                   true));
    // Both a task and a summary are needed to count as assisted; exactly one of the two elements
    // is shown.
    const bool assisted = !_recordData.message->tasks.empty() && !_recordData.message->summary().empty();
    ElementExt::SetVisible(_zn01, assisted);
    ElementExt::SetVisible(_zn02, !assisted);
    ShowOutdated();

    std::string audio = record.AudioFile.value_or("");
    Log::Info("=== _recordData.data.AudioFile ===" + audio);
    // DrawWav runs beside the screen, which is usable before the waveform is there. Until the bars
    // exist, Playing returns at once and PlayUtterance refuses to start.
    if (auto* player = Player::Current()) player->Spawn(DrawWav(audio), "DrawWav");
}

// The name is taken by value because the coroutine goes on after OnCreate's local string is gone.
// The alive flag is fetched before the first wait, since afterwards the view itself may no longer
// exist.
asio::awaitable<void> RecordDetailView::DrawWav(std::string filename) {
    auto alive = Alive();
    if (filename.empty() || !platform::store::IsPlainName(filename)) co_return;
    auto* audio = speech::AudioPlayer::Instance();
    if (!audio) co_return;
    std::vector<float> samples;
    try {
        samples = co_await audio->LoadAuido(filename);
    } catch (const std::exception& e) {
        Log::Warning(std::string("RecordDetailView: no waveform: ") + e.what());
        co_return;
    }
    if (!*alive || samples.empty()) co_return;
    // The width comes from the page's first layout of the screen; wait for it a little.
    for (int i = 0; i < 40 && *alive && !(_wavMiddle->Layout().known && _wavMiddle->Layout().layout.width > 4); ++i) {
        // At most 40 waits of 0.05 s, about two seconds. The loop tests the alive flag before it
        // looks at the layout again, because the view can be closed during a wait.
        co_await Player::Instance().Delay(0.05);
    }
    if (!*alive) co_return;
    float width = _wavMiddle->Layout().known ? _wavMiddle->Layout().layout.width : 0;
    // With no usable layout the wave is computed for 600 units, which asks for (600 - 4) / 4 = 149
    // bars.
    if (width <= 4) width = 600;
    WaveBars wave = ComputeWave(samples, width);
    // Samples per bar, the unit that turns an audio position into a bar: with a chunk of 160,
    // sample 8000 lies at bar 50.
    _chunk = wave.chunk;
    for (float p : wave.peaks) Log::Info("===_wav " + std::to_string(p) + "  " + std::to_string(double(_chunk) / SampleRate));
    _wavs = wave.heights;
    _wave.Build(_wavMiddle, wave.heights, ui::LevelMeter::Tone::Pending);
    _wavBegin->SetText("00:00");
    _wavLength = float(wave.wavLength);
    _wavEnd->SetText(FormatWavTime(wave.wavLength));
}

// Flips the state instead of setting it, so code that wants a certain state tests _isPlay before
// calling. The play button, the end of the clip, the end of a single line and deletion all come
// through here, which keeps the icons, layout and audio in agreement.
void RecordDetailView::OnPressPlay() {
    auto* audio = speech::AudioPlayer::Instance();
    _isPlay = !_isPlay;
    if (_isPlay) {
        ElementExt::SetVisible(_iconPlay, false);
        ElementExt::SetVisible(_iconPause, true);
        _voiceRecord->SetStyle("height", "160px");
        _voiceButtons->SetStyle("align-items", "flex-start");
        _btnPlay->SetStyle("justify-content", "flex-start");
        _voiceWav->SetBorderWidths(1, 1, 1, 1);
        if (audio) {
            // A recording played to its end starts again from the beginning.
            if (_wavLength > 0 && audio->GetAudioSecond() >= _wavLength) {
                // A length of 0, which a clip shorter than a second gets, skips this rewind,
                // because any position would count as its end.
                audio->SetAudioSecond(0);
                audio->PauseAudioClip();
            }
            audio->PlayAudioClip(_recordData.data ? _recordData.data->AudioFile.value_or("") : "");
        }
        // Started once and left running through pauses until Destroy. While paused, Playing sets
        // the cursor and slider to the audio position and does not treat a slider move as a seek.
        if (!_playing) _playing = Root()->ScheduleEvery(100, 100, [this] { Playing(); });
        _follow = true;
    } else {
        ElementExt::SetVisible(_iconPlay, true);
        ElementExt::SetVisible(_iconPause, false);
        _voiceRecord->SetStyle("height", "120px");
        _voiceButtons->SetStyle("align-items", "center");
        _btnPlay->SetStyle("justify-content", "center");
        _voiceWav->SetBorderWidths(0, 0, 0, 0);
        if (audio) audio->PauseAudioClip();
        // Pausing drops the stop point of a single line, so pressing play afterwards continues
        // through the recording. The end watch sees the missing value and stops its own timer.
        _utteranceEnd.reset();
        MarkSpeaking(std::nullopt); // a bubble is marked while its words play
    }
}

// Offsets and ends are in milliseconds, the position in seconds, and a line's own end is excluded.
// With lines at 0 and 2500 and no ends, 2.4 s gives the first line and 2.5 s no longer does. A
// last line without an end has an empty range and does not match; in a gap between lines the
// result is empty. Where lines overlap, the earlier one in the list wins.
std::optional<std::size_t> RecordDetailView::UtteranceAt(const std::vector<data::MessageRecord>& records, double second) {
    const double ms = second * 1000;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (!r.Offset || ms < *r.Offset) continue;
        // Without an end, a line lasts until the next one starts.
        double end = r.End ? *r.End : (i + 1 < records.size() && records[i + 1].Offset ? *records[i + 1].Offset : *r.Offset);
        if (ms < end) return i;
    }
    return std::nullopt;
}

void RecordDetailView::MarkSpeaking(std::optional<std::size_t> index) {
    // Playing asks for the same line many times in a row; returning here keeps the list from being
    // scrolled on each tick.
    if (index == _speaking) return;
    if (_speaking && *_speaking < _bubbles.size()) _bubbles[*_speaking].SetSpeaking(false);
    _speaking = index;
    if (!index || *index >= _bubbles.size()) return;
    _bubbles[*index].SetSpeaking(true);
    if (_follow && _bubbles[*index].Root()) _scrollView->ScrollTo(_bubbles[*index].Root(), ScrollAlign::Nearest, ScrollAlign::Center);
}

// Plays one line from its offset and stops at its end. It needs the line's offset, the audio
// player and finished bars, otherwise it only logs.
void RecordDetailView::PlayUtterance(std::size_t index) {
    if (!_recordData.message || index >= _recordData.message->records.size()) return;
    const auto& r = _recordData.message->records[index];
    auto* audio = speech::AudioPlayer::Instance();
    if (!r.Offset || !audio || _wave.Bars().empty()) {
        Log::Info("RecordDetailView: this line has no place in the recording to play");
        return;
    }
    // Same rule as UtteranceAt: without its own end, the line ends where the next one starts. If
    // that is unknown too, end equals the offset and no stop point is set below.
    double end = r.End ? *r.End : *r.Offset;
    if (!r.End && index + 1 < _recordData.message->records.size() && _recordData.message->records[index + 1].Offset) {
        end = *_recordData.message->records[index + 1].Offset;
    }
    _follow = true;
    // Playback is started before the seek because OnPressPlay may itself rewind a finished
    // recording to 0, which would undo a seek made earlier.
    if (!_isPlay) OnPressPlay();
    audio->SetAudioSecond(float(*r.Offset / 1000));
    // The slider follows the jump instead of reading it as the user's seek.
    if (_chunk > 0 && !_wave.Bars().empty()) {
        // From milliseconds to samples, to bars, to a percentage: sample 8000 with 160 samples per
        // bar and 200 bars is bar 50, so the slider goes to 25.
        _lastSliderValue = float(*r.Offset / 1000 * SampleRate / _chunk / double(_wave.Bars().size()) * 100);
        _wavSlider->SetValueWithoutNotify(SliderText(_lastSliderValue));
        // Reads the value as the slider now holds it, after rounding, so that the next tick of
        // Playing finds no difference to mistake for a seek.
        _lastSliderValue = std::strtof(_wavSlider->Value().c_str(), nullptr);
    }
    // A line of no known length gets no stop point and plays on into the rest of the recording.
    _utteranceEnd = end > *r.Offset ? std::optional<double>(end / 1000) : std::nullopt;
    char line[96];
    std::snprintf(line, sizeof line, "RecordDetailView: line %zu plays from %.3f s to %.3f s", index + 1,
                  double(audio->GetAudioSecond()), end / 1000);
    Log::Info(line);
    // Marked here directly, because Playing leaves the mark alone for as long as a stop point is
    // set.
    MarkSpeaking(index);
    WatchUtteranceEnd();
}

void RecordDetailView::WatchUtteranceEnd() {
    // One timer is enough: it reads _utteranceEnd on every run, so tapping another line while it
    // is active just moves the stop point.
    if (_endWatch || !_utteranceEnd) return;
    // Every frame, so playback stops within a frame of the line's end, not a 100 ms tick.
    _endWatch = Root()->ScheduleEvery(0, 16, [this] {
        auto* audio = speech::AudioPlayer::Instance();
        if (!_utteranceEnd || !audio || !_isPlay) {
            Root()->Unschedule(_endWatch);
            _endWatch = 0;
            return;
        }
        if (audio->GetAudioSecond() < *_utteranceEnd) return;
        _utteranceEnd.reset();
        // _isPlay was found true above, so this call pauses. The timer removes itself on its next
        // run, when it finds nothing playing.
        OnPressPlay();
        char line[64];
        std::snprintf(line, sizeof line, "RecordDetailView: the line stopped at %.3f s", double(audio->GetAudioSecond()));
        Log::Info(line);
        Playing(); // the waveform's cursor and the slider show where it stopped
    });
}

// Runs on each tick and once more when a single line stops. It does nothing until DrawWav has
// supplied the bars and the chunk size, by which it divides.
void RecordDetailView::Playing() {
    if (_wave.Bars().empty() || _chunk <= 0) return;
    auto* audio = speech::AudioPlayer::Instance();
    if (!audio) return;
    const double p = double(audio->GetAudioSecond()) * SampleRate;
    if (!_isPlay) {
        // Stopped at a line's end: the cursor stays there.
        _wave.LightUpTo(std::ceil(p / _chunk));
        _wavSlider->SetValueWithoutNotify(SliderText(float(p / _chunk / double(_wave.Bars().size()) * 100)));
        _lastSliderValue = std::strtof(_wavSlider->Value().c_str(), nullptr);
        return;
    }
    if (_recordData.message && !_utteranceEnd) MarkSpeaking(UtteranceAt(_recordData.message->records, p / SampleRate));
    // Rounding up lights the bar that is still being played: sample 8100 with a chunk of 160 is
    // 50.6, so 51 bars are lit.
    _wave.LightUpTo(std::ceil(p / _chunk));
    // The player has stopped by itself while the screen still counts as playing, so OnPressPlay
    // brings the screen into the paused state.
    if (!audio->GetAudioPlaying()) {
        OnPressPlay();
        return;
    }
    const float slider = std::strtof(_wavSlider->Value().c_str(), nullptr);
    // The slider has no change handler; a seek is noticed by comparing its value with the last one
    // written here. Within 0.01 it is unchanged and follows the audio. Otherwise the user moved it
    // and the audio follows: 50 in a recording of 120 s seeks to 60 s.
    if (std::fabs(slider - _lastSliderValue) < 0.01f) {
        _lastSliderValue = float(p / _chunk / double(_wave.Bars().size()) * 100);
        _wavSlider->SetValueWithoutNotify(SliderText(_lastSliderValue));
        _lastSliderValue = std::strtof(_wavSlider->Value().c_str(), nullptr);
    } else {
        audio->SetAudioSecond(slider / 100 * _wavLength);
        _lastSliderValue = slider;
    }
    // The time played, beside the recording's length.
    _wavBegin->SetText(FormatWavTime(int(audio->GetAudioSecond())));
}

// The menu and the confirmation exclude each other, and the edit part is hidden in both cases.
void RecordDetailView::ShowPanel(bool menu) {
    ElementExt::SetVisible(_popMore, true);
    ElementExt::SetVisible(_popMenu, menu);
    ElementExt::SetVisible(_popConfirm, !menu);
    ElementExt::SetVisible(_popEdit, false);
}

void RecordDetailView::HidePanel() {
    ElementExt::SetVisible(_popConfirm, false);
    ElementExt::SetVisible(_popEdit, false);
    ElementExt::SetVisible(_popMore, false);
    // While a save is running the index is kept; SaveEdit clears it once the line is stored.
    if (!_savingEdit) _editing.reset();
}

void RecordDetailView::ShowOutdated() {
    ElementExt::SetVisible(_outdated, _recordData.message && !_recordData.message->Outdated().empty());
}

// Opens the edit part for one line. It is refused while a save is running, since the text field,
// the save button and _editing are shared by all lines.
void RecordDetailView::EditLine(std::size_t index) {
    if (!_recordData.message || index >= _recordData.message->records.size() || _savingEdit) return;
    const auto& r = _recordData.message->records[index];
    _editing = index;
    ElementExt::SetVisible(_popMore, true);
    ElementExt::SetVisible(_popMenu, false);
    ElementExt::SetVisible(_popConfirm, false);
    ElementExt::SetVisible(_popEdit, true);
    _editSource->SetValueWithoutNotify(r.Source.value_or(""));
    // Recognized holds a value only for a line that has such a text to go back to; without it the
    // recognised text and the restore button stay hidden.
    const bool corrected = r.Recognized.has_value();
    ElementExt::SetVisible(_editRecognized, corrected);
    ElementExt::SetVisible(_btnEditRestore, corrected);
    if (corrected) _editRecognized->SetText(platform::text::Format(ui::Lang::K("Recognised: {0}"), *r.Recognized));
    // The counter makes each request a new value, "focus-1" and then "focus-2", so asking for the
    // focus twice still changes the attribute. The confirmation uses the same counter.
    _editSource->SetAttribute("focus", "focus-" + std::to_string(++_focusRequests));
}

// Only fills the text field; nothing is stored until the user saves.
void RecordDetailView::OnPressRestoreEdit() {
    if (!_editing || !_recordData.message || *_editing >= _recordData.message->records.size()) return;
    const auto& r = _recordData.message->records[*_editing];
    if (r.Recognized) _editSource->SetValueWithoutNotify(*r.Recognized);
}

void RecordDetailView::OnPressSaveEdit() {
    if (!_editing || _savingEdit || !_recordData.message) return;
    // White space is trimmed from both ends below. The cast to unsigned char matters for text
    // outside ASCII, whose bytes can be negative as char and are then not valid input for isspace.
    std::string text = _editSource->Value();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
    const auto& r = _recordData.message->records[*_editing];
    // An empty or unchanged text closes the panel without a translation or a new version of the
    // record.
    if (text.empty() || text == r.Source.value_or("")) {
        HidePanel();
        return;
    }
    // Set before the coroutine starts, so a second press on Save or a tap for another line does
    // nothing meanwhile.
    _savingEdit = true;
    _btnEditSave->AddToClassList("busy");
    _btnEditSave->SetText(ui::Lang::K("Translating…"));
    if (auto* player = Player::Current()) player->Spawn(SaveEdit(*_editing, std::move(text)), "correct a line");
}

asio::awaitable<void> RecordDetailView::SaveEdit(std::size_t index, std::string text) {
    auto alive = Alive();
    // The coroutine holds its own share of the list, which therefore stays valid if the view is
    // closed during the translation.
    auto list = _recordData.message;
    const auto& r = list->records[index];
    // The translation is made again the way the engine in use translates.
    const std::string engine = platform::speech::SpeechEngines::EngineForRegion(data::UserData::SpeechRegion());
    auto translated = co_await platform::speech::TranslateTextAsync(engine, r.SourceLanguage.value_or(""),
                                                                    r.TranslateLanguage.value_or(""), text);
    if (!translated.Text) Log::Warning("RecordDetailView: the corrected line is not translated: " + translated.Error);
    // Saved also when the screen was closed meanwhile: what the user typed is kept.
    bool saved = true;
    try {
        // When the translation failed, the line's previous translation is stored beside the new
        // text, so the correction itself is still kept.
        list->CorrectRecord(index, text, translated.Text.value_or(list->records[index].Translate.value_or("")));
    } catch (const std::exception& e) {
        Log::Error(std::string("RecordDetailView: the corrected line cannot be saved: ") + e.what());
        saved = false;
    }
    if (saved) services::UploadQueue::Instance().QueueNewVersion(list->RecordID());
    // The steps above use only the coroutine's own list, index and texts. From here on members are
    // touched, which needs a living view.
    if (!*alive) co_return;
    _savingEdit = false;
    _btnEditSave->RemoveFromClassList("busy");
    _btnEditSave->SetText(ui::Lang::K("Save"));
    if (!saved) {
        Toast::Show(ui::Lang::K("Something went wrong"));
        co_return; // the panel stays open with the text, so nothing typed is lost
    }
    if (index < _bubbles.size()) _bubbles[index].SetTexts(list->records[index]);
    _editing.reset();
    HidePanel();
    ShowOutdated();
    Toast::Show(translated.Text ? ui::Lang::K("Saved") : ui::Lang::K("The line was saved; its translation could not be made again"));
}

void RecordDetailView::onPressMore() { ShowPanel(true); }
void RecordDetailView::onCloseMore() { HidePanel(); }
void RecordDetailView::onPressEdit() { Log::Info("onPressEdit"); }
void RecordDetailView::onPressBack() { Destroy(); }

void RecordDetailView::onPressCopy() {
    bridge::MyUtils::CopyToClipboard(_recordData.message ? _recordData.message->GetExportText() : "");
    Toast::Show(ui::Lang::K("Copy successful"));
    onCloseMore();
}

// Nothing is deleted yet; this swaps the menu for the confirmation, and OnPressConfirm does the
// work.
void RecordDetailView::onPressDelete() {
    ElementExt::SetVisible(_popMenu, false);
    ElementExt::SetVisible(_popConfirm, true);
    // The focus starts on Cancel: one Enter must not delete the record.
    _btnCancel->SetAttribute("focus", "focus-" + std::to_string(++_focusRequests));
}

void RecordDetailView::OnPressCloseConfirm() { HidePanel(); }

void RecordDetailView::OnPressConfirm() {
    // The recording being played goes first, so nothing plays a deleted record.
    if (_isPlay) OnPressPlay();
    if (auto* audio = speech::AudioPlayer::Instance()) audio->StopAudioClip();
    if (_recordData.data && _recordData.data->File) data::RecordData::RemoveTranslationRecord(*_recordData.data->File);
    // Called after the record was removed, so a list that reloads here no longer finds it, and
    // before Destroy, while this view's data is still there.
    if (_recordData.onDel) _recordData.onDel();
    HidePanel();
    Destroy();
}

// The record's name if it has a non-empty one, otherwise its file name. The result becomes part of
// exported file names, so the export methods test it with IsPlainName first.
std::string RecordDetailView::BaseName() const {
    if (!_recordData.data) return "";
    const auto& r = *_recordData.data;
    return r.Name && !r.Name->empty() ? *r.Name : r.File.value_or("");
}

// Writes the text as a file of its own, then a zip with the text, any subtitles and the recording,
// and hands the zip over for download. A missing recording or missing subtitles only change the
// final message; other failures end the export.
void RecordDetailView::onPressExport() {
    auto* profile = platform::store::Profile::Current();
    const std::string base = BaseName();
    if (!profile || !platform::store::IsPlainName(base)) {
        Log::Error("onPressExport: the record has no name to export under");
        Toast::Show(ui::Lang::K("Export failed"));
        onCloseMore();
        return;
    }
    const auto folder = profile->DataDir() / "record_history";
    const std::string text = _recordData.message ? _recordData.message->GetExportText() : "";
    const auto zipPath = folder / ExportZipName(base);
    bool audioMissing = false;
    std::string noSubtitles;
    try {
        std::filesystem::create_directories(folder);
        platform::store::WriteFileAtomic(folder / ExportTextName(base), text);
        // The archive is written only by Finish: a failure on the way leaves no partial zip.
        platform::text::ZipWriter zip(zipPath);
        zip.AddText(ExportTextName(base), text);
        if (_recordData.message) {
            // When there are no subtitle files, the reason comes back in noSubtitles and the loop
            // adds nothing.
            for (auto& file : data::Subtitles::Files(*_recordData.message, base, noSubtitles)) zip.AddText(file.Name, file.Text);
        }
        const std::string audio = _recordData.data->AudioFile.value_or("");
        std::error_code ec;
        // The form of is_regular_file with an error code answers false instead of throwing, so a
        // file that cannot be examined counts as missing.
        if (audio.empty() || !platform::store::IsPlainName(audio) ||
            !std::filesystem::is_regular_file(profile->DataDir() / audio, ec)) {
            audioMissing = true;
        } else {
            try {
                // An archive error while adding the recording is caught here and costs only the
                // audio; the text already added still goes into the zip.
                zip.AddFile(ExportAudioName(base, profile->DataDir() / audio), profile->DataDir() / audio);
            } catch (const platform::text::ZipError& e) {
                Log::Warning(std::string("onPressExport: the recording cannot be read: ") + e.what());
                audioMissing = true;
            }
        }
        zip.Finish();
    } catch (const std::exception& e) {
        Log::Error(std::string("onPressExport failed: ") + e.what());
        Toast::Show(ui::Lang::K("Export failed"));
        onCloseMore();
        return;
    }
    Log::Info("onPressExport Write Zip Success");
    if (!noSubtitles.empty()) Log::Info("onPressExport: no subtitles, " + noSubtitles);
    // By now the zip is complete on disk, so a failure in this block concerns only handing it
    // over.
    try {
        bridge::MyUtils::ExportZipFile(zipPath.string());
        // The download starts either way; a record without times says why it has no subtitles.
        if (audioMissing) Toast::Show(ui::Lang::K("The recording is missing; the text was exported alone"));
        else if (!noSubtitles.empty())
            Toast::Show(ui::Lang::K("The export is downloading") + " · " + ui::Lang::K("No subtitles: the lines of this record have no times"));
        else Toast::Show(ui::Lang::K("The export is downloading"));
    } catch (const std::exception& e) {
        Log::Error(std::string("ExportZipFile Exception:") + e.what());
        Toast::Show(ui::Lang::K("Export failed"));
    }
    onCloseMore();
}

void RecordDetailView::onPressSubtitles() {
    auto* profile = platform::store::Profile::Current();
    const std::string base = BaseName();
    if (!profile || !platform::store::IsPlainName(base) || !_recordData.message) {
        Log::Error("onPressSubtitles: the record has no name to export under");
        Toast::Show(ui::Lang::K("Export failed"));
        onCloseMore();
        return;
    }
    std::string whyNone;
    auto files = data::Subtitles::Files(*_recordData.message, base, whyNone);
    // Tested before the folder and archive are touched, so a record without times leaves no empty
    // zip behind.
    if (files.empty()) {
        Log::Info("onPressSubtitles: no subtitles, " + whyNone);
        Toast::Show(ui::Lang::K("No subtitles: the lines of this record have no times"));
        onCloseMore();
        return;
    }
    const auto folder = profile->DataDir() / "record_history";
    const auto zipPath = folder / SubtitlesZipName(base);
    try {
        std::filesystem::create_directories(folder);
        platform::text::ZipWriter zip(zipPath);
        for (auto& file : files) zip.AddText(file.Name, file.Text);
        zip.Finish();
    } catch (const std::exception& e) {
        Log::Error(std::string("onPressSubtitles failed: ") + e.what());
        Toast::Show(ui::Lang::K("Export failed"));
        onCloseMore();
        return;
    }
    Log::Info("onPressSubtitles Write Zip Success");
    try {
        bridge::MyUtils::ExportZipFile(zipPath.string());
        Toast::Show(ui::Lang::K("The export is downloading"));
    } catch (const std::exception& e) {
        Log::Error(std::string("ExportZipFile Exception:") + e.what());
        Toast::Show(ui::Lang::K("Export failed"));
    }
    onCloseMore();
}

// The ending follows the first bytes of the recording, not its name: "RIFF" with "WAVE" at byte 8
// gives .wav, and the bytes FF FB give .mp3 because FB & E0 is E0. If the file cannot be opened,
// got stays 0, no signature matches and the file's own extension decides.
std::string RecordDetailView::ExportAudioName(const std::string& base, const std::filesystem::path& recording) {
    unsigned char head[12] = {};
    std::size_t got = 0;
    if (std::FILE* f = std::fopen(recording.c_str(), "rb")) {
        got = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    // Comparing with got first keeps a short file from being matched against bytes that were not
    // read.
    auto is = [&](std::size_t at, const char* text) { return got >= at + std::strlen(text) && std::memcmp(head + at, text, std::strlen(text)) == 0; };
    if (is(0, "RIFF") && is(8, "WAVE")) return base + "_export.wav";
    // An ID3 tag, or an MPEG audio frame's sync word (eleven set bits).
    if (is(0, "ID3") || (got >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0)) return base + "_export.mp3";
    auto ext = recording.extension().string();
    // The extension brings its own dot: base "talk" and a recording "a.m4a" give
    // "talk_export.m4a"; without an extension the result is "talk_export.bin".
    return base + "_export" + (ext.empty() ? std::string(".bin") : ext);
}

void RecordDetailView::onPressSmartAssistant() {
    if (!_recordData.data) return;
    SmartAssistantUILayout::Open(SmartAssistantPrarm{BaseName(), _recordData.message});
}

// A second call returns at once. The timers and pointer handlers capture this view, so they are
// removed before the base class closes it; otherwise they could still run on a closed screen. The
// audio player is shared, so it is stopped here rather than left playing.
void RecordDetailView::Destroy() {
    if (IsDestroyed()) return;
    if (_playing && Root()) Root()->Unschedule(_playing);
    _playing = 0;
    if (_endWatch && Root()) Root()->Unschedule(_endWatch);
    _endWatch = 0;
    for (auto& [e, id] : _pointerHandlers) e->UnregisterCallback(id);
    _pointerHandlers.clear();
    ui::UIView::Destroy();
    if (auto* audio = speech::AudioPlayer::Instance()) audio->StopAudioClip();
}

} // namespace parlivo::screens
