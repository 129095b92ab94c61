// The records list and the record detail screen, headless: the list's order and captions,
// the waveform, playback with the seek slider, copy, export and delete.
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "unit/ui/UiFixture.h"
#include "data/MessageData.h"
#include "data/RecordData.h"
#include "platform/store/Files.h"
#include "screens/RecordDetailView.h"
#include "screens/RecordLayout.h"
#include "screens/ResultText.h"
#include "speech/AudioPlayer.h"
#include "ui/ElementExt.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using parlivo::screens::RecordDetailView;
using parlivo::screens::RecordLayout;
using parlivo::screens::ResultText;

namespace {

// A 16 kHz mono 16-bit WAV of a rising tone.
void WriteWav(const std::filesystem::path& path, std::size_t samples) {
    std::string data;
    for (std::size_t i = 0; i < samples; ++i) {
        // The frequency is constant and the loudness rises from zero to 0.8 of full scale over
        // 8000 samples, then starts again. Sample 4000 is scaled by 0.4, so it stays within 13107
        // of the 32767 a 16-bit sample can hold.
        float v = 0.8f * float(std::sin(double(i) * 0.05)) * float(i % 8000) / 8000.0f;
        std::int16_t s = std::int16_t(v * 32767);
        // The two bytes are copied in the host's own order. WAV wants the low byte first, so this
        // and the header helpers below rely on a little-endian machine.
        data.append(reinterpret_cast<const char*>(&s), 2);
    }
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
    // data chunk's header make 36. With 40 samples the data is 80 bytes and the size 116. 32000 is
    // the byte rate, 16000 samples of 2 bytes.
    std::string wav = "RIFF" + u32(std::uint32_t(36 + data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) +
                      u32(32000) + u16(2) + u16(16) + "data" + u32(std::uint32_t(data.size())) + data;
    std::ofstream(path, std::ios::binary) << wav;
}

// Gives name and content of the entries in archive order, so tests can compare order as well as
// presence. An archive that can't be opened gives an empty list, the same as one without entries.
std::vector<std::pair<std::string, std::string>> ZipEntries(const std::filesystem::path& path) {
    std::vector<std::pair<std::string, std::string>> out;
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, zip_uint64_t(i), 0, &st);
        // Sized from the entry's uncompressed length before reading, so one read can fill it, zero
        // bytes included.
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        zip_fread(f, content.data(), st.size);
        zip_fclose(f);
        // The name pointer belongs to the open archive. Both strings are copied here, before
        // zip_close makes it invalid.
        out.emplace_back(st.name, content);
    }
    zip_close(z);
    return out;
}

// Gives a test an audio player on a scene object and an empty record store, with helpers that put
// records on disk and open the two screens on them. The helpers report with EXPECT and may return
// null, so a test asserts on the pointer before using it.
class RecordScreens : public test::UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        auto* audioObject = platform::engine::SceneObject::Create("Audio");
        audioObject->AddComponent<speech::AudioPlayer>();
        Player().StepFrame();
        // The store is reached through static functions and outlives a test, so it is reset both
        // here and in TearDown. Records left from one test would otherwise show up in the next
        // one's list.
        data::RecordData::ResetForTests();
    }
    void TearDown() override {
        // Runs before the base class takes its part down, the reverse of the order in SetUp.
        data::RecordData::ResetForTests();
        UiFixture::TearDown();
    }

    std::filesystem::path DataDir() { return fixture->Profile().DataDir(); }

    // A record with its message list (and, when audioSamples > 0, its recording).
    std::shared_ptr<data::TranslationRecord> AddRecord(const std::string& id, std::int64_t start, std::int64_t seconds,
                                                       int type, std::size_t audioSamples = 0, int messages = 1) {
        auto r = std::make_shared<data::TranslationRecord>();
        r->File = id;
        r->Type = type;
        r->StartTime = start;
        r->EndTime = start + seconds;
        // An empty name marks a record without a recording. Otherwise the name is relative to the
        // data directory, where the next line writes the file.
        r->AudioFile = audioSamples ? id + ".wav" : "";
        if (audioSamples) WriteWav(DataDir() / (id + ".wav"), audioSamples);
        data::MessageList list(id);
        // No start and end times are passed, so these lines have no place in the recording. Tests
        // that need timed lines ask for zero messages and save a list of their own under the same
        // id.
        for (int i = 0; i < messages; ++i) list.AddRecord("hello " + id + " " + std::to_string(i), "你好", "en-US", "zh-CN", 900);
        // With zero messages nothing is written, which leaves the id's file free for the caller to
        // fill, with a timed list or with broken text.
        if (messages) list.Save();
        // The store and the caller share the same record object. It goes at the end whatever its
        // start time, so the store keeps the order of the calls and any sorting seen on screen is
        // the list's own.
        data::RecordData::GetTranslationRecords().push_back(r);
        data::RecordData::TranslationRecords().SaveRecords();
        return r;
    }

    RecordLayout* OpenList() {
        auto* view = RecordLayout::Attach(*manager->Root());
        // ASSERT_TRUE can't be used in a function that returns a value, so a failed attach is
        // recorded here and the null result is left for the caller to assert on.
        EXPECT_TRUE(view);
        Player().StepFrame();
        return view ? view->HostNode()->GetComponent<RecordLayout>() : nullptr;
    }

    RecordDetailView* OpenDetail(const std::shared_ptr<data::TranslationRecord>& r, std::function<void()> onDel = {}) {
        screens::RecordItemParam p;
        p.data = r;
        // The messages are read from disk at this moment, so a test has to save its list before
        // calling this. The record's File must be set, as it is dereferenced unchecked.
        p.message = data::MessageList::Load(*r->File);
        auto bubble = VisualTreeAsset::Load(RecordDetailView::BubbleAssetPath);
        EXPECT_TRUE(bubble) << bubble.ErrorText();
        p.msgItemAsset = bubble ? *bubble : nullptr;
        p.onDel = std::move(onDel);
        auto* view = RecordDetailView::Open(p);
        // The layout pass and a few frames run before the view is handed out, so that tests look
        // at bars and bubbles which are already built.
        Layout();
        for (int i = 0; i < 5; ++i) Player().StepFrame();
        return view;
    }

    // Collects the text of the elements with this name under the list, one per entry and from top
    // to bottom. Comparing the whole vector therefore checks the number of entries and their order
    // along with the texts.
    std::vector<std::string> EntryTexts(RecordLayout* list, const char* name) {
        std::vector<std::string> out;
        for (auto* e : QueryAll(list->List(), {name, {}, std::nullopt})) out.push_back(e->Text());
        return out;
    }
};

} // namespace

TEST(RecordTexts, DurationsAndWaveTimes) {
    struct Case { std::int64_t seconds; const char* text; } cases[] = {
        {0, "< 1"}, {30, "< 1"}, {59, "< 1"}, {60, "1"}, {61, "2"}, {120, "2"}, {190, "4"}, {3600, "60"},
    };
    // Started minutes count in full: 61 s gives 2 and 190 s, a little over three minutes, gives 4.
    // Anything under 60 s, zero included, is \"< 1\". The base of 1000 cancels out, as the result
    // depends on the difference.
    for (auto& c : cases) EXPECT_EQ(RecordLayout::DurationText(1000, 1000 + c.seconds), c.text) << c.seconds;
    struct Caption { std::int64_t seconds; const char* text; } captions[] = {{30, "< 1 minute"}, {60, "1 minute"}, {61, "2 minutes"}, {300, "5 minutes"}};
    // Same rounding with the unit added. \"< 1\" and \"1\" take the singular, 61 s already the
    // plural.
    for (auto& c : captions) EXPECT_EQ(RecordLayout::DurationCaption(1000, 1000 + c.seconds), c.text) << c.seconds;
    EXPECT_EQ(RecordDetailView::FormatWavTime(0), "00:00");
    EXPECT_EQ(RecordDetailView::FormatWavTime(61), "01:01");
    EXPECT_EQ(RecordDetailView::FormatWavTime(3599), "59:59");
    // 61.9 s of audio counts as 61 whole seconds.
    std::vector<float> samples(std::size_t(61.9 * 16000), 0.1f);
    // 61.9 s is 990400 samples. Divided by 16000 and cut to whole seconds that is 61, not 62, so
    // the length rounds down while the list's durations round up.
    EXPECT_EQ(RecordDetailView::FormatWavTime(RecordDetailView::ComputeWave(samples, 604).wavLength), "01:01");
}

TEST(RecordTexts, WaveformBarsPeaksAndHeights) {
    // 10 samples and 150 bars wanted: one sample per bar instead of none.
    std::vector<float> shortRec = {0.1f, 0.5f, 0.2f, 0.9f, 0.3f, 0.0f, 0.4f, 0.6f, 0.7f, 0.8f};
    // A bar takes 4 units of width, after 4 are set aside: (604 - 4) / 4 = 150 bars. Ten samples
    // over 150 bars would be a chunk of zero by whole division, so the chunk is held at one and
    // there are just ten bars.
    auto w = RecordDetailView::ComputeWave(shortRec, 604);
    EXPECT_EQ(w.chunk, 1);
    ASSERT_EQ(w.peaks.size(), 10u);
    EXPECT_FLOAT_EQ(w.heights[5], 2.0f);                        // the smallest peak
    // Heights start at 2 and have 48 more to use. With a smallest peak of 0 the top of the scale
    // is 0.9 x 1.5 = 1.35, so the loudest bar gets 2/3 of 48 plus 2, which is 34, and stays clear
    // of the full 50.
    EXPECT_FLOAT_EQ(w.heights[3], (0.9f / 1.35f) * 48 + 2);     // max is 1.5 x the largest
    EXPECT_EQ(w.wavLength, 0);
    // 1000 samples into 4 bars of 300 (the last takes what remains).
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 1000;
    w = RecordDetailView::ComputeWave(ramp, 16); // (16 - 4) / 4 = 3 bars wanted
    // 1000 samples over 3 bars is 333 by whole division. Three chunks cover 999 samples and the
    // one left over gets a fourth bar, whose peak is that last sample, 0.999.
    EXPECT_EQ(w.chunk, 333);
    ASSERT_EQ(w.peaks.size(), 4u);
    EXPECT_FLOAT_EQ(w.peaks[3], 0.999f);
    // Silence: every bar at the middle height; a steady tone sits at the bottom.
    w = RecordDetailView::ComputeWave(std::vector<float>(100, 0.0f), 604);
    // All peaks are zero, so the scale has no extent to divide by. 26 is the middle of the range,
    // 2 plus half of 48.
    for (float h : w.heights) EXPECT_FLOAT_EQ(h, 26.0f);
    w = RecordDetailView::ComputeWave(std::vector<float>(100, 0.25f), 604);
    for (float h : w.heights) EXPECT_FLOAT_EQ(h, 2.0f);
    // An empty recording gives no bars at all, so callers can't count on a first bar being there.
    EXPECT_TRUE(RecordDetailView::ComputeWave({}, 604).peaks.empty());
}

TEST(RecordTexts, CopyMenuTitleAndExportNames) {
    EXPECT_EQ(ResultText::CopyMenuTitle("short text"), "short text");
    EXPECT_EQ(ResultText::CopyMenuTitle("abcdefghijklmn"), "abcdefghijklmn");         // 14
    // The dots start at a length of 15 and the title keeps the first 15 characters. A text of
    // exactly 15 therefore appears whole with dots after it, and one of 20 loses its last five.
    EXPECT_EQ(ResultText::CopyMenuTitle("abcdefghijklmno"), "abcdefghijklmno...");    // 15
    EXPECT_EQ(ResultText::CopyMenuTitle("abcdefghijklmnopqrst"), "abcdefghijklmno..."); // 20
    // The limit counts characters, not bytes. These take three bytes each in UTF-8, so a cut at 15
    // bytes would leave five of them instead of fifteen.
    EXPECT_EQ(ResultText::CopyMenuTitle("一二三四五六七八九十一二三四五六七八九十"), "一二三四五六七八九十一二三四五...");
    EXPECT_EQ(RecordDetailView::ExportTextName("20261223101500"), "20261223101500_export.txt");
    // The recording's entry is named by what the file holds, whatever its stored name says.
    auto dir = std::filesystem::temp_directory_path() / ("parlivo-export-names-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* file;
        std::string bytes;
        const char* entry;
    };
    // The lengths are passed explicitly because the bytes contain zeros, and a string built from
    // the bare literal would end at the first one. In the second case the stored name says wav
    // while the content yields mp3, so the name can't be what decides.
    for (const auto& c : {Case{"a.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "20261223101500_export.wav"},
                          Case{"b.wav", std::string("\xFF\xFB\x90\x64\0\0\0\0", 8), "20261223101500_export.mp3"},
                          Case{"c.mp3", std::string("ID3\x04\0\0\0\0\0\x21", 10), "20261223101500_export.mp3"},
                          Case{"d.ogg", std::string("OggS\0\x02", 6), "20261223101500_export.ogg"}}) {
        // The stream is a temporary, closed and flushed at the end of this statement. The bytes
        // are thus on disk before the next line reads them.
        std::ofstream(dir / c.file, std::ios::binary) << c.bytes;
        EXPECT_EQ(RecordDetailView::ExportAudioName("20261223101500", dir / c.file), c.entry) << c.file;
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(RecordDetailView::ExportZipName("20261223101500"), "20261223101500_export.zip");
}

TEST_F(RecordScreens, LayoutsHaveEveryNameTheViewsBind) {
    auto r = AddRecord("20261201100000", 1000, 30, 1, 16000);
    auto* list = OpenList();
    ASSERT_TRUE(list);
    // What follows << is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(list->Binder().Missing().empty()) << list->Binder().Missing().front();
    auto* detail = OpenDetail(r);
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->Binder().Missing().empty()) << detail->Binder().Missing().front();
    // The bubble and the list entry carry the names their code looks up.
    for (const char* name : {"face-item-root", "container-recording", "recoding-content", "container-title", "container-first-lang",
                             "container-2rd-lang", "first-lang-content", "second-lang-content", "btn-long-press", "img-bg"}) {
        EXPECT_TRUE(QueryFirst(detail->Root(), {name, {}, std::nullopt})) << name;
    }
    for (const char* name : {"startTime", "duration", "time", "type", "msg", "translateItem"}) {
        EXPECT_TRUE(QueryFirst(list->List(), {name, {}, std::nullopt})) << name;
    }
}

TEST_F(RecordScreens, ListIsNewestFirstWithDurationsAndSurvivesAMissingMessageFile) {
    auto* list = OpenList();
    ASSERT_TRUE(list);
    EXPECT_TRUE(ui::ElementExt::IsVisible(QueryFirst(list->Root, {"zwjl-view", {}, std::nullopt})) ||
                !QueryFirst(list->Root, {"zwjl-view", {}, std::nullopt})->DisplayIsNone());
    // The start times 1000, 5000 and 3000 are added out of order. Newest first must show them as
    // 5000, 3000, 1000, which differs from the store's order and from its reverse.
    AddRecord("20261201100000", 1000, 30, 1);
    AddRecord("20261201110000", 5000, 190, 2);
    // Zero messages means no list is saved for this record, so the broken text written next is all
    // that its file holds.
    auto broken = AddRecord("20261201120000", 3000, 61, 1, 0, 0);
    platform::store::WriteFileAtomic(DataDir() / *broken->File, "{not json");
    // The records were added while the list was open, so it has to be asked to rebuild before its
    // entries are compared.
    list->OnPressTranslateRecord();
    EXPECT_TRUE(QueryFirst(list->Root, {"zwjl-view", {}, std::nullopt})->DisplayIsNone());
    EXPECT_EQ(EntryTexts(list, "duration"), (std::vector<std::string>{"4 minutes", "2 minutes", "< 1 minute"}));
    EXPECT_EQ(EntryTexts(list, "type"),
              (std::vector<std::string>{"Face-to-face communication", "Meeting Translation", "Meeting Translation"}));
    // The entry in the middle is the one with the unreadable file. It stays listed with its time
    // and type and just has no message text.
    EXPECT_EQ(EntryTexts(list, "msg"), (std::vector<std::string>{"hello 20261201110000 0 ", "", "hello 20261201100000 0 "}));
    // The unreadable file is kept as it was: in place, or set aside beside it, never rewritten.
    auto kept = [&] {
        auto aside = platform::store::ReadFile(DataDir() / (*broken->File + ".unreadable"));
        return aside ? *aside : platform::store::ReadFile(DataDir() / *broken->File).value_or("");
    };
    EXPECT_EQ(kept(), "{not json");
    // The store's own order is left alone.
    EXPECT_EQ(*data::RecordData::GetTranslationRecords().front()->File, "20261201100000");
    // Its detail opens without bubbles and leaves the file as it is.
    auto* detail = OpenDetail(broken);
    ASSERT_TRUE(detail);
    EXPECT_TRUE(QueryAll(detail->Root(), {"face-item-root", {}, std::nullopt}).empty());
    EXPECT_EQ(kept(), "{not json");
}

TEST_F(RecordScreens, DetailDrawsAShortRecordingAndPlaysAndSeeks) {
    // 40 samples are far less than a second, which covers the one-sample chunk and an end time of
    // 00:00 together.
    auto tiny = AddRecord("20261201090000", 1000, 1, 1, 40); // fewer samples than bars
    auto* small = OpenDetail(tiny);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->Chunk(), 1);
    EXPECT_EQ(small->Bars().size(), 40u);
    EXPECT_EQ(QueryFirst(small->Root(), {"wav-end", {}, std::nullopt})->Text(), "00:00");
    small->onPressBack();
    Player().StepFrame();

    auto r = AddRecord("20261201100000", 1000, 62, 1, std::size_t(61.9 * 16000), 2);
    auto* detail = OpenDetail(r);
    ASSERT_TRUE(detail);
    EXPECT_EQ(QueryAll(detail->Root(), {"face-item-root", {}, std::nullopt}).size(), 2u);
    EXPECT_EQ(QueryFirst(detail->Root(), {"wav-end", {}, std::nullopt})->Text(), "01:01");
    ASSERT_FALSE(detail->Bars().empty());
    auto* audio = speech::AudioPlayer::Instance();
    panel->Click(QueryFirst(detail->Root(), {"btn-play", {}, std::nullopt}));
    EXPECT_TRUE(detail->IsPlay());
    EXPECT_TRUE(audio->GetAudioPlaying());
    Player().StepFor(1.0);
    EXPECT_NEAR(audio->GetAudioSecond(), 1.0, 0.1);
    // Counts the bars playback has passed, which are those without the pending class. After 1 s of
    // 61.9 s that is under 2 percent of them, hence the limits of more than none and fewer than a
    // tenth.
    auto lit = [&] {
        int n = 0;
        for (auto* b : detail->Bars()) n += !b->ClassListContains("level-bar-pending");
        return n;
    };
    EXPECT_GT(lit(), 0);
    EXPECT_LT(lit(), int(detail->Bars().size()) / 10);
    // The user drags the slider to the middle: the next tick seeks to half the length.
    auto* slider = QueryFirst(detail->Root(), {"wavSlider", {}, std::nullopt});
    panel->ChangeValue(slider, "50");
    Player().StepFor(0.1);
    // The slider runs in percent of the whole seconds: 50 percent of 61 is 30.5. Half of the exact
    // 61.9 s would be 30.95, outside the tolerance.
    EXPECT_NEAR(audio->GetAudioSecond(), 30.5, 0.2);
    Player().StepFor(0.2);
    EXPECT_NEAR(std::atof(slider->Value().c_str()), 50.0, 1.0); // playback moves the slider again
    // Pause keeps the position.
    panel->Click(QueryFirst(detail->Root(), {"btn-play", {}, std::nullopt}));
    EXPECT_FALSE(audio->GetAudioPlaying());
    // Read after the pause, so the comparison below is exact: not one of the following frames may
    // move the position.
    float at = audio->GetAudioSecond();
    Player().StepFor(0.5);
    EXPECT_FLOAT_EQ(audio->GetAudioSecond(), at);
}

TEST_F(RecordScreens, TappingABubblePlaysItsLineFromItsStartToItsEnd) {
    // The recording lasts 6 s and no message list is written, so the timed one saved below is what
    // the detail loads.
    auto r = AddRecord("20261201100000", 1000, 6, 1, 6 * 16000, 0);
    data::MessageList list("20261201100000");
    // The last two numbers are the line's start and end in milliseconds from the beginning of the
    // recording. The gaps between the lines, such as 1.2 s to 1.8 s, are used further down.
    list.AddRecord("first", "一", "en-US", "zh-CN", 900, 200.0, 1200.0);
    list.AddRecord("second", "二", "en-US", "zh-CN", 900, 1800.0, 2900.0);
    list.AddRecord("third", "三", "en-US", "zh-CN", 900, 3500.0, 4250.0);
    list.Save();
    auto* detail = OpenDetail(r);
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->Bubbles().size(), 3u);
    auto* audio = speech::AudioPlayer::Instance();
    auto press = [&](std::size_t i) { return QueryFirst(detail->Bubbles()[i].Root(), {"btn-long-press", {}, std::nullopt}); };
    auto marked = [&] {
        std::vector<bool> out;
        for (auto& b : detail->Bubbles()) out.push_back(b.Speaking());
        return out;
    };

    // A tap (the page's Enter is the same pointer down, up and click) plays the third line.
    panel->PointerDown(press(2));
    panel->PointerUp(press(2));
    panel->Click(press(2));
    EXPECT_TRUE(detail->IsPlay());
    EXPECT_NEAR(audio->GetAudioSecond(), 3.5, 0.02);
    EXPECT_EQ(marked(), (std::vector<bool>{false, false, true}));
    // Playback is now at about 4.0 s, still inside the line that runs from 3.5 s to 4.25 s.
    // Another half second would reach 4.5 s, so the stop at 4.25 s falls within the next step.
    Player().StepFor(0.5);
    EXPECT_TRUE(audio->GetAudioPlaying());
    EXPECT_EQ(marked(), (std::vector<bool>{false, false, true}));
    Player().StepFor(0.5);
    EXPECT_FALSE(audio->GetAudioPlaying()) << "it stops at the line's end";
    EXPECT_FALSE(detail->IsPlay());
    EXPECT_NEAR(audio->GetAudioSecond(), 4.25, 0.04);
    EXPECT_EQ(marked(), (std::vector<bool>{false, false, false}));
    int lit = 0;
    for (auto* b : detail->Bars()) lit += !b->ClassListContains("level-bar-pending");
    EXPECT_NEAR(double(lit) / double(detail->Bars().size()), 4.25 / 6, 0.05) << "the waveform's cursor shows where";

    // A long press opens the copy menu; the click of its release is not a tap.
    audio->SetAudioSecond(0);
    audio->PauseAudioClip();
    panel->PointerDown(press(0), 1);
    // The pointer stays down for 1.1 s, long enough to count as a long press. The click sent after
    // the release must then not start the line.
    Player().StepFor(1.1);
    panel->PointerUp(press(0));
    panel->Click(press(0));
    EXPECT_FALSE(detail->IsPlay());
    EXPECT_FALSE(audio->GetAudioPlaying());

    // A full playback marks the line being spoken, and none between lines; the list keeps
    // the spoken bubble in view until the user drags it.
    auto* doc = manager->Document();
    doc->SetJournaling(true);
    // Empties the journal, so that changes made before playback can't be taken for its scrolling.
    doc->TakeChanges();
    // Reports whether the list was scrolled to this bubble since the journal was last taken.
    // TakeChanges empties it, so a second call doesn't see the same scroll again and the order of
    // the calls matters.
    auto scrolledTo = [&](std::size_t i) {
        for (auto& op : doc->TakeChanges()) {
            if (op.value("op", "") == "scrollToChild" && op.value("child", std::uint64_t(0)) == detail->Bubbles()[i].Root()->Id()) {
                return true;
            }
        }
        return false;
    };
    panel->Click(QueryFirst(detail->Root(), {"btn-play", {}, std::nullopt}));
    Player().StepFor(0.6);
    // 0.6 s lies in the first line, 0.2 s to 1.2 s. The later stops are chosen likewise: 1.5 s is
    // in the gap before the second line, and 2.4 s is inside that line, 1.8 s to 2.9 s.
    EXPECT_EQ(marked(), (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(scrolledTo(0));
    Player().StepFor(0.9); // 1.5 s
    EXPECT_EQ(marked(), (std::vector<bool>{false, false, false}));
    // The drag comes in the gap, before the second line begins at 1.8 s. That line is still marked
    // when it is spoken, but the list no longer follows it.
    UIEvent drag;
    drag.type = "pointermove";
    drag.dy = 40;
    drag.touchCount = 1;
    doc->Dispatch(QueryFirst(detail->Root(), {"scrollView", {}, std::nullopt}), drag);
    Player().StepFor(0.9); // 2.4 s
    EXPECT_EQ(marked(), (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(scrolledTo(1)) << "the user has scrolled away";
}

TEST_F(RecordScreens, LinesWithoutAPlaceInTheRecordingDoNotPlay) {
    auto r = AddRecord("20261201100000", 1000, 6, 1, 6 * 16000, 2); // an older list: no times
    auto* detail = OpenDetail(r);
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->Bubbles().size(), 2u);
    // The recording itself is there and long enough, so the missing times are what keeps this
    // click from playing anything.
    panel->Click(QueryFirst(detail->Bubbles()[1].Root(), {"btn-long-press", {}, std::nullopt}));
    EXPECT_FALSE(detail->IsPlay());
    EXPECT_FALSE(speech::AudioPlayer::Instance()->GetAudioPlaying());
    EXPECT_FALSE(detail->Bubbles()[1].Speaking());
}

TEST_F(RecordScreens, ExportAndTheSubtitlesItemCarryTheSubtitleFilesOfTimedLines) {
    auto r = AddRecord("20261201100000", 1000, 6, 1, 6 * 16000, 0);
    data::MessageList list("20261201100000");
    list.AddRecord("Good morning.", "早上好。", "en-US", "zh-CN", 900, 200.0, 1200.0);
    list.AddRecord("Let us start.", "我们开始吧。", "en-US", "zh-CN", 900, 1800.0, 2900.0);
    list.Save();
    auto* detail = OpenDetail(r);
    ASSERT_TRUE(detail);
    auto q = [&](const char* n) { return QueryFirst(detail->Root(), {n, {}, std::nullopt}); };
    auto names = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        std::vector<std::string> out;
        for (auto& e : entries) out.push_back(e.first);
        return out;
    };
    const std::string base = "20261201100000";
    // Source language first, then the target, each as srt and vtt, and the bilingual file as vtt
    // alone. The comparisons below expect this order inside the archives too.
    const std::vector<std::string> subtitles{base + ".en-US.srt", base + ".en-US.vtt", base + ".zh-CN.srt", base + ".zh-CN.vtt",
                                             base + ".bilingual.vtt"};
    // The button that opens the menu answers to a click, the items inside it to the pointer's
    // release. The tests send the event that each element listens for.
    panel->Click(q("btn-right-more"));
    panel->PointerUp(q("func-export"));
    auto folder = DataDir() / "record_history";
    auto entries = ZipEntries(folder / (base + "_export.zip"));
    // The text comes first, the subtitle files follow and the recording closes the archive.
    std::vector<std::string> wanted{base + "_export.txt"};
    wanted.insert(wanted.end(), subtitles.begin(), subtitles.end());
    wanted.push_back(base + "_export.wav");
    EXPECT_EQ(names(entries), wanted);
    // Index 2 is the en-US vtt file, after the text and the srt. A start of 1800 ms is written as
    // 00:00:01.800.
    EXPECT_EQ(entries[2].second, "WEBVTT\n\n00:00:00.200 --> 00:00:01.200\nGood morning.\n\n"
                                 "00:00:01.800 --> 00:00:02.900\nLet us start.\n\n");

    panel->Click(q("btn-right-more"));
    panel->PointerUp(q("func-subtitles"));
    EXPECT_TRUE(q("pop-more")->DisplayIsNone());
    // This archive has a name of its own and holds the subtitle files without the text and the
    // recording.
    entries = ZipEntries(folder / (base + "_subtitles.zip"));
    EXPECT_EQ(names(entries), subtitles);
}

TEST_F(RecordScreens, AnOlderRecordExportsItsTextWithoutSubtitlesAndSaysWhy) {
    auto r = AddRecord("20261201100000", 1000, 6, 1, 6 * 16000, 2); // lines without times
    // Set up before the detail opens, so that messages logged from then on are captured.
    test::LogCapture log;
    auto* detail = OpenDetail(r);
    ASSERT_TRUE(detail);
    auto q = [&](const char* n) { return QueryFirst(detail->Root(), {n, {}, std::nullopt}); };
    panel->Click(q("btn-right-more"));
    panel->PointerUp(q("func-export"));
    auto entries = ZipEntries(DataDir() / "record_history" / "20261201100000_export.zip");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "20261201100000_export.txt");
    EXPECT_EQ(entries[1].first, "20261201100000_export.wav");
    EXPECT_EQ(manager->ToastLabel()->Text(), "The export is downloading · No subtitles: the lines of this record have no times");
    EXPECT_TRUE(log.Has("no subtitles, the record's lines have no times in the recording"));
    panel->Click(q("btn-right-more"));
    panel->PointerUp(q("func-subtitles"));
    // With no timed lines there is nothing to pack, so no archive is created, not even an empty
    // one. The menu closes all the same.
    EXPECT_FALSE(std::filesystem::exists(DataDir() / "record_history" / "20261201100000_subtitles.zip"));
    EXPECT_TRUE(q("pop-more")->DisplayIsNone());
}

TEST_F(RecordScreens, EditingALineTranslatesItAgainAndKeepsWhatWasRecognised) {
    auto r = AddRecord("20261201100000", 1000, 6, 1, 6 * 16000, 0);
    {
        data::MessageList list("20261201100000");
        list.AddRecord("Good morning.", "Buenos días.", "en-US", "es-ES", 900, 200.0, 1200.0);
        // The misspelt word stands in the translation as well. Its absence after the edit shows
        // that the line was translated again and not just stored with a new source.
        list.AddRecord("The reprot is ready.", "El reprot está listo.", "en-US", "es-ES", 900, 1800.0, 2900.0);
        list.AddTask(true, "GetTask");
        list.AddTask(false, "Read the report");
        // No Save follows, yet the detail reads the list back from disk. SetSummary writes the
        // file itself, which the end of this test relies on again.
        list.SetSummary("A short meeting.");
    }
    auto* detail = OpenDetail(r);
    ASSERT_TRUE(detail);
    auto q = [&](const char* n) { return QueryFirst(detail->Root(), {n, {}, std::nullopt}); };
    EXPECT_TRUE(q("assistant-outdated")->DisplayIsNone());
    // Saving goes on after the button's handler has returned. The loop runs frames and sleeps 5 ms
    // between them, up to 2000 times or about 10 s, and returns false if the save is still not
    // finished.
    auto waitSaved = [&] {
        for (int i = 0; i < 2000 && detail->SavingEdit(); ++i) {
            Player().StepFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !detail->SavingEdit();
    };

    // The long press's menu offers Edit beside the copies; it opens the line's text.
    auto* press = QueryFirst(detail->Bubbles()[1].Root(), {"btn-long-press", {}, std::nullopt});
    panel->PointerDown(press, 1);
    Player().StepFor(1.1);
    panel->PointerUp(press, 0);
    auto items = QueryAll(manager->Root(), {"func-name", {}, std::nullopt});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2]->Text(), "Edit");
    panel->Click(QueryAll(manager->Root(), {"btn-item", {}, std::nullopt})[2]);
    EXPECT_EQ(detail->EditingIndex(), 1u);
    EXPECT_FALSE(q("pop-edit")->DisplayIsNone());
    EXPECT_EQ(q("edit-source")->Value(), "The reprot is ready.");
    EXPECT_TRUE(q("btn-edit-restore")->DisplayIsNone()) << "nothing to go back to yet";

    panel->ChangeValue(q("edit-source"), "The report is ready.");
    panel->PointerUp(q("btn-edit-save"));
    ASSERT_TRUE(waitSaved());
    EXPECT_TRUE(q("pop-edit")->DisplayIsNone());
    // The list is loaded anew, so these checks look at what was stored and not at what the open
    // view shows.
    auto saved = data::MessageList::Load("20261201100000");
    ASSERT_EQ(saved->records.size(), 2u);
    const auto& line = saved->records[1];
    EXPECT_EQ(line.Source, "The report is ready.");
    // The first edit moves the original recognition here, which is what makes the restore button
    // appear later. A line that was not edited has no value in this field.
    EXPECT_EQ(line.Recognized, "The reprot is ready.");
    ASSERT_TRUE(line.Translate && !line.Translate->empty());
    EXPECT_EQ(line.Translate->find("reprot"), std::string::npos) << *line.Translate << ": translated again";
    EXPECT_EQ(line.Offset, 1800.0) << "the line keeps its place";
    EXPECT_EQ(QueryFirst(detail->Bubbles()[1].Root(), {"second-lang-content", {}, std::nullopt})->Text(), *line.Translate);
    // The summary and the tasks were made from the old wording, so one edited line marks both.
    EXPECT_EQ(saved->Outdated(), (std::vector<std::string>{"summary", "tasks"}));
    EXPECT_FALSE(q("assistant-outdated")->DisplayIsNone());
    EXPECT_NE(saved->GetExportText().find("The report is ready.\n" + *line.Translate), std::string::npos);
    EXPECT_EQ(saved->records[0].Recognized, std::nullopt) << "the other line is untouched";

    // The correction can be undone: back to what was recognised, which is then no longer kept twice.
    detail->EditLine(1);
    EXPECT_FALSE(q("btn-edit-restore")->DisplayIsNone());
    EXPECT_EQ(q("edit-recognized")->Text(), "Recognised: The reprot is ready.");
    // Restoring puts the recognised text back into the field. It takes a separate press on save to
    // store it, and that save has to be waited for like the first.
    panel->PointerUp(q("btn-edit-restore"));
    EXPECT_EQ(q("edit-source")->Value(), "The reprot is ready.");
    panel->PointerUp(q("btn-edit-save"));
    ASSERT_TRUE(waitSaved());
    saved = data::MessageList::Load("20261201100000");
    EXPECT_EQ(saved->records[1].Source, "The reprot is ready.");
    // Once the source equals what was recognised, the second copy is dropped and the line counts
    // as unedited again.
    EXPECT_FALSE(saved->records[1].Recognized);

    // Making the summary again clears its mark; the to-do list stays marked until it is made again.
    saved->SetSummary("A new summary.");
    EXPECT_EQ(data::MessageList::Load("20261201100000")->Outdated(), std::vector<std::string>{"tasks"});
}

TEST_F(RecordScreens, CopyExportAndDeleteFromTheMenu) {
    auto r = AddRecord("20261201100000", 1000, 62, 1, 16000, 2);
    bool deleted = false;
    auto* detail = OpenDetail(r, [&] { deleted = true; });
    ASSERT_TRUE(detail);
    auto q = [&](const char* n) { return QueryFirst(detail->Root(), {n, {}, std::nullopt}); };
    panel->Click(q("btn-right-more"));
    EXPECT_FALSE(q("pop-more")->DisplayIsNone());
    // A release on the panel's top keeps it; on the backdrop it closes.
    panel->PointerUp(q("more-top-bg"));
    EXPECT_FALSE(q("pop-more")->DisplayIsNone());
    panel->PointerUp(q("pop-more"));
    EXPECT_TRUE(q("pop-more")->DisplayIsNone());

    panel->Click(q("btn-right-more"));
    panel->PointerUp(q("func-export"));
    EXPECT_TRUE(q("pop-more")->DisplayIsNone());
    auto folder = DataDir() / "record_history";
    auto entries = ZipEntries(folder / "20261201100000_export.zip");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "20261201100000_export.txt");
    // A message is its source, its translation and an empty line, also after the last one.
    EXPECT_EQ(entries[0].second, "hello 20261201100000 0\n你好\n\nhello 20261201100000 1\n你好\n\n");
    EXPECT_EQ(entries[1].first, "20261201100000_export.wav");
    EXPECT_EQ(entries[1].second, platform::store::ReadFile(DataDir() / "20261201100000.wav").value());
    // The text also stays in the folder as a file beside the archive, with the same content as its
    // entry.
    EXPECT_EQ(platform::store::ReadFile(folder / "20261201100000_export.txt").value(), entries[0].second);

    // Without its recording the export holds the text alone and says so.
    std::filesystem::remove(DataDir() / "20261201100000.wav");
    panel->Click(q("btn-right-more"));
    panel->PointerUp(q("func-export"));
    // The second export uses the same file name. A single entry shows that the archive was written
    // afresh, since adding to the old one would have kept its recording.
    entries = ZipEntries(folder / "20261201100000_export.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "20261201100000_export.txt");
    EXPECT_EQ(manager->ToastLabel()->Text(), "The recording is missing; the text was exported alone");
    for (auto& f : std::filesystem::directory_iterator(folder)) {
        // rfind with position 0 can match at the start alone, so this is a check of the prefix. A
        // temporary file under another name would fail it.
        EXPECT_EQ(f.path().filename().string().rfind("20261201100000_export.", 0), 0u) << f.path(); // no leftovers
    }

    // Delete asks first; cancel keeps the record.
    panel->Click(q("btn-right-more"));
    panel->PointerUp(q("more-delete-record"));
    // The confirmation takes the place of the menu inside the same popup. Cancel closes the whole
    // popup, so the menu has to be opened again before the second try.
    EXPECT_TRUE(q("pop-menu")->DisplayIsNone());
    EXPECT_FALSE(q("pop-confirm")->DisplayIsNone());
    panel->PointerUp(q("btn-cancel"));
    EXPECT_TRUE(q("pop-more")->DisplayIsNone());
    EXPECT_EQ(data::RecordData::GetTranslationRecords().size(), 1u);
    panel->Click(q("btn-right-more"));
    panel->PointerUp(q("more-delete-record"));
    panel->PointerUp(q("btn-confirm"));
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(detail->IsDestroyed());
    EXPECT_TRUE(data::RecordData::GetTranslationRecords().empty());
}

TEST_F(RecordScreens, DeletingThePlayingRecordStopsPlaybackAndRemovesItsEntry) {
    AddRecord("20261201100000", 1000, 30, 1);
    // The newer start time puts this record at the top of the list, and it alone has a recording,
    // so the entry clicked below is one that can play.
    AddRecord("20261201110000", 2000, 30, 1, 32000);
    auto* list = OpenList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->EntryCount(), 2u);
    // The detail is opened through the list's entry and not with OpenDetail, so that the list's
    // own reaction to a deletion is what gets tested.
    panel->Click(QueryAll(list->List(), {"translateItem", {}, std::nullopt}).front());
    Layout();
    for (int i = 0; i < 5; ++i) Player().StepFrame();
    RecordDetailView* detail = nullptr;
    // A click returns no view, so the detail is looked up by type among the manager's open views.
    for (auto* v : manager->Views()) {
        if (auto* d = dynamic_cast<RecordDetailView*>(v)) detail = d;
    }
    ASSERT_TRUE(detail);
    EXPECT_EQ(*detail->Param().data->File, "20261201110000");
    auto q = [&](const char* n) { return QueryFirst(detail->Root(), {n, {}, std::nullopt}); };
    panel->Click(q("btn-play"));
    ASSERT_TRUE(speech::AudioPlayer::Instance()->GetAudioPlaying());
    panel->Click(q("btn-right-more"));
    panel->PointerUp(q("more-delete-record"));
    panel->PointerUp(q("btn-confirm"));
    EXPECT_FALSE(speech::AudioPlayer::Instance()->GetAudioPlaying());
    // Stopping is not enough: the player must also let go of the clip, or it would still hold the
    // recording of a deleted record.
    EXPECT_FALSE(speech::AudioPlayer::Instance()->Source()->Clip());
    EXPECT_EQ(list->EntryCount(), 1u);
    EXPECT_EQ(EntryTexts(list, "msg"), (std::vector<std::string>{"hello 20261201100000 0 "}));
}

TEST_F(RecordScreens, ListIsRebuiltWhenShownAndRelabelledOnALanguageSwitch) {
    auto* list = OpenList();
    ASSERT_TRUE(list);
    // The element is fetched once and looked at again after the rebuild, so the rebuild has to
    // keep it and just switch its display.
    auto* empty = QueryFirst(list->Root, {"zwjl-view", {}, std::nullopt});
    EXPECT_FALSE(empty->DisplayIsNone());
    EXPECT_EQ(list->EntryCount(), 0u);
    AddRecord("20261201100000", 1000, 190, 1);
    // The tab hidden and shown again: the list reflects the store.
    list->UIViewHandle->Hide();
    list->UIViewHandle->Show();
    Player().StepFrame();
    EXPECT_EQ(list->EntryCount(), 1u);
    EXPECT_TRUE(empty->DisplayIsNone());
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", true));
    // The entries are not shown again after the switch, so the language change itself must relabel
    // them. 190 s is still 4 minutes, in the new language's wording.
    EXPECT_EQ(EntryTexts(list, "duration"), (std::vector<std::string>{"4 分钟"}));
    EXPECT_EQ(EntryTexts(list, "type").front(), ui::Lang::K("Meeting Translation"));
    // The check above would also pass if the lookup fell back to the English key. This one makes
    // sure there is a real translation.
    EXPECT_NE(EntryTexts(list, "type").front(), "Meeting Translation");
}
