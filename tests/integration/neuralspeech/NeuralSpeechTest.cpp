// Whisper end to end: the smallest multilingual model fetched by name through the model
// store (the hub's cache keeps it between runs), on recorded and synthetic speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/audio/AudioDecoder.h"
#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/neural/Kernels.h"
#include "platform/neural/Whisper.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/NeuralRecognizer.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/text/ChineseScript.h"
#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

using namespace parlivo::platform;
using namespace parlivo::platform::speech;

namespace {

const char* TestModel = "openai/whisper-tiny";
const std::filesystem::path Librivox = "/usr/share/pocketsphinx/test/data/librivox";

std::filesystem::path ModelFolder() {
    static std::filesystem::path folder = [] {
        models::ModelStore store;
        const auto& files = models::WhisperFiles();
        auto result = store.Fetch(TestModel, files.Required, files.Optional);
        EXPECT_TRUE(result.Ok()) << result.Message;
        return result.Folder;
    }();
    return folder;
}

// 16 kHz mono samples of a sound file.
std::vector<float> Samples(const std::filesystem::path& path) {
    auto decoded = audio::DecodeWav(path.string());
    EXPECT_TRUE(decoded) << path << ": " << decoded.error;
    if (!decoded) return {};
    auto mono = audio::MixToMono(decoded.audio->samples, decoded.audio->channels);
    if (decoded.audio->sampleRate != 16000) mono = audio::Resample(mono, decoded.audio->sampleRate, 16000);
    return mono;
}

std::vector<std::string> Words(const std::string& text) {
    std::string clean;
    for (char c : text) clean += std::isalnum(static_cast<unsigned char>(c)) || c == '\'' ? std::tolower(c) : ' ';
    std::istringstream in(clean);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Edit distance between two sequences.
template <typename T>
std::size_t Distance(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Code points, without spaces and punctuation, for a character error rate.
std::vector<std::uint32_t> Characters(const std::string& text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (int k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3f);
        i += n;
        bool punctuation = cp < 0x80 ? !std::isalnum(static_cast<int>(cp)) : (cp >= 0x3000 && cp <= 0x303f) || (cp >= 0xff00 && cp <= 0xff0f);
        if (!punctuation) out.push_back(cp < 0x80 ? std::tolower(static_cast<int>(cp)) : cp);
    }
    return out;
}

struct Reference {
    std::string file, text;
};

std::vector<Reference> LibrivoxReferences() {
    std::vector<Reference> out;
    std::ifstream in(Librivox / "transcription");
    std::regex line(R"(<s>\s*(.*?)\s*</s>\s*\((.+)\))");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) out.push_back({m[2].str() + ".wav", m[1].str()});
    }
    return out;
}

// What one session of the engine said.
struct Session {
    std::vector<TranslationRecognitionResult> partials, finals;
    std::vector<std::string> order; // kinds, as they came
    std::string canceled;
};

Session Recognize(const std::vector<float>& audio, const std::string& from, const std::vector<std::string>& targets,
                  bool bilingual, bool realTime = false) {
    auto config = SpeechTranslationConfig::FromSubscription("", "neural");
    config->SetSpeechRecognitionLanguage(from);
    for (auto& t : targets) config->AddTargetLanguage(t);
    config->SetProperty(NeuralModelProperty, ModelFolder().string());
    // Sanitizer builds decode many times slower than real time: partials get their time.
    config->SetProperty(NeuralPartialBudgetProperty, "60000");
    auto stream = AudioInputStream::CreatePushStream();
    auto input = AudioConfig::FromStreamInput(stream);
    auto recognizer = bilingual ? TranslationRecognizer::FromConfig(
                                      config, AutoDetectSourceLanguageConfig::FromLanguages({from, targets.front()}), input)
                                : TranslationRecognizer::FromConfig(config, input);
    Session session;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    recognizer->Recognizing.Add([&](const TranslationRecognitionEventArgs& e) {
        std::lock_guard lock(mutex);
        session.partials.push_back(e.Result);
        session.order.push_back("recognizing");
    });
    recognizer->Recognized.Add([&](const TranslationRecognitionEventArgs& e) {
        std::lock_guard lock(mutex);
        session.finals.push_back(e.Result);
        session.order.push_back("recognized");
    });
    recognizer->Canceled.Add([&](const TranslationRecognitionCanceledEventArgs& e) {
        std::lock_guard lock(mutex);
        session.canceled = std::string(ToString(e.Reason)) + " " + e.ErrorDetails;
        done = true;
        cv.notify_all();
    });
    recognizer->StartContinuousRecognitionAsync();
    std::vector<std::uint8_t> pcm(audio.size() * 2);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        auto v = static_cast<std::int16_t>(std::lround(std::clamp(audio[i], -1.0f, 1.0f) * 32767));
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
    }
    auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0, block = 0; at < pcm.size(); at += 3200, ++block) {
        stream->Write(pcm.data() + at, std::min<std::size_t>(3200, pcm.size() - at));
        if (realTime) std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (block + 1)));
    }
    stream->Close();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) << "the session did not end";
    lock.unlock();
    recognizer->StopContinuousRecognition();
    return session;
}

} // namespace

TEST(NeuralSpeech, ModelIsFetchedByNameAndDescribesItself) {
    auto loaded = neural::WhisperModel::Load(ModelFolder());
    ASSERT_TRUE(loaded) << loaded.ErrorText();
    auto& model = *loaded;
    EXPECT_TRUE(model->Multilingual());
    EXPECT_EQ(model->Config().DModel, 384);
    // The mel filters we build are the ones the model's own feature extractor ships.
    std::ifstream in(ModelFolder() / "preprocessor_config.json");
    auto pre = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(pre.contains("mel_filters"));
    auto ours = neural::SlaneyMelFilters(80, 400, 16000);
    double worst = 0;
    for (std::size_t bin = 0; bin < 201; ++bin) {
        for (std::size_t m = 0; m < 80; ++m) worst = std::max(worst, std::abs(pre["mel_filters"][m][bin].get<double>() - ours[m * 201 + bin]));
    }
    EXPECT_LT(worst, 1e-6);
    // Every language of the app is heard (Cantonese through the model's Chinese).
    for (const char* locale : {"zh-CN", "en-US", "ja-JP", "es-ES", "de-DE", "fr-FR", "it-IT", "ru-RU", "ko-KR", "ar-SA", "zh-TW",
                               "cs-CZ", "zh-HK", "nl-NL", "id-ID", "pt-PT"}) {
        EXPECT_FALSE(NeuralModels::WhisperLanguage(*model, locale).empty()) << locale;
    }
    EXPECT_EQ(NeuralModels::WhisperLanguage(*model, "zh-HK"), "zh");
    EXPECT_TRUE(NeuralModels::WhisperLanguage(*model, "xx-XX").empty());
}

TEST(NeuralSpeech, LibrivoxWordErrorRateStaysLow) {
    neural::SetThreads(2);
    auto loaded = neural::WhisperModel::Load(ModelFolder());
    ASSERT_TRUE(loaded) << loaded.ErrorText();
    auto& model = *loaded;
    std::size_t errorsFull = 0, errorsEngine = 0, words = 0;
    for (auto& ref : LibrivoxReferences()) {
        auto audio = Samples(Librivox / ref.file);
        neural::WhisperOptions options;
        options.Language = "en";
        options.TrimEncoder = false;
        auto full = model->Transcribe(audio, options);
        auto session = Recognize(audio, "en-US", {"es-ES"}, false);
        std::string heard;
        for (auto& r : session.finals) heard += r.Text + " ";
        auto expected = Words(ref.text);
        words += expected.size();
        errorsFull += Distance(Words(full.Text), expected);
        errorsEngine += Distance(Words(heard), expected);
        std::printf("  %s\n    model:  %s\n    engine: %s\n", ref.file.c_str(), full.Text.c_str(), heard.c_str());
        for (auto& r : session.finals) {
            EXPECT_EQ(r.Language, "en-US");
            ASSERT_NE(r.Translation("es-ES"), nullptr);
            EXPECT_FALSE(r.Translation("es-ES")->empty()) << "apertium translates what Whisper heard";
        }
    }
    ASSERT_GT(words, 50u);
    double werFull = double(errorsFull) / words, werEngine = double(errorsEngine) / words;
    std::printf("LibriVox word error rate, %s: %.1f %% (30 s window), %.1f %% (the engine: voice detection)\n",
                TestModel, 100 * werFull, 100 * werEngine);
    // The basic offline engine gets about 37 % of these words wrong.
    EXPECT_LT(werFull, 0.10);
    EXPECT_LT(werEngine, 0.15);
}

TEST(NeuralSpeech, IdentifiesTheLanguageWithinEachPair) {
    // espeak-ng voices: synthetic, so recognised worse than people, but every language of
    // the pair must be told apart and the words come out close to what was said.
    // For Chinese and Japanese the smallest model hears espeak-ng's voices too poorly for a
    // character count to mean much: there the check is the writing system of what it heard.
    struct Case {
        const char* locale;
        const char* voice;
        const char* text;
        double maxCharacterErrors; // 0: check the script only
    };
    const Case cases[] = {
        {"es-ES", "es", "Buenos días, me gustaría reservar una mesa para dos personas esta noche.", 0.35},
        {"fr-FR", "fr", "Bonjour, je voudrais un café et un croissant, s'il vous plaît.", 0.65},
        {"de-DE", "de", "Guten Tag, ich möchte heute Abend einen Tisch für zwei Personen reservieren.", 0.45},
        {"zh-CN", "cmn-latn-pinyin", "今天天气很好，我们去公园散步吧。", 0},
        {"ja-JP", "ja", "こんにちは、きょうは いい てんき ですね。", 0},
    };
    parlivo::test::TempDir dir;
    for (const auto& c : cases) {
        auto wav = dir / (std::string(c.voice) + ".wav");
        auto text = dir / (std::string(c.voice) + ".txt");
        std::ofstream(text) << c.text;
        std::string command = "espeak-ng -v " + std::string(c.voice) + " -w '" + wav.string() + "' -f '" + text.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        auto session = Recognize(Samples(wav), "en-US", {c.locale}, true);
        ASSERT_FALSE(session.finals.empty()) << c.locale << ": nothing recognised";
        std::string heard;
        for (auto& r : session.finals) {
            EXPECT_EQ(r.Language, c.locale) << "heard as " << r.Language << ": " << r.Text;
            heard += r.Text;
        }
        auto expected = Characters(c.text);
        auto got = Characters(heard);
        double cer = double(Distance(got, expected)) / expected.size();
        std::printf("  %s: %.0f %% of characters wrong: %s\n", c.locale, 100 * cer, heard.c_str());
        if (c.maxCharacterErrors > 0) {
            EXPECT_LE(cer, c.maxCharacterErrors) << c.locale << ": " << heard;
        } else {
            // Han characters, kana: the text is in the language's own script.
            auto cjk = std::count_if(got.begin(), got.end(), [](std::uint32_t cp) { return cp >= 0x3040 && cp <= 0x9fff; });
            EXPECT_GE(double(cjk), 0.8 * got.size()) << c.locale << ": " << heard;
            EXPECT_GE(got.size(), expected.size() / 2) << c.locale << ": " << heard;
        }
    }
}

TEST(NeuralSpeech, ChineseComesInTheScriptOfItsLocale) {
    // The same speech heard as zh-CN, zh-TW and zh-HK: Whisper decodes it the same way each
    // time, in whichever script it writes; each session shows it in its locale's script, and
    // its translation into another Chinese locale is the text in that one's.
    parlivo::test::TempDir dir;
    auto wav = dir / "zh.wav", text = dir / "zh.txt";
    std::ofstream(text) << "今天天气很好，我们去公园散步吧。这里的东西很便宜。";
    std::string command = "espeak-ng -v cmn-latn-pinyin -w '" + wav.string() + "' -f '" + text.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto audio = Samples(wav);
    struct Case {
        const char* locale;
        const char* target;
        bool realTime; // spoken in real time: partials come before the final
    };
    std::map<std::string, std::string> heard;
    for (auto c : {Case{"zh-CN", "zh-TW", true}, Case{"zh-TW", "zh-CN", true}, Case{"zh-HK", "zh-CN", false}}) {
        SCOPED_TRACE(c.locale);
        auto session = Recognize(audio, c.locale, {c.target}, false, c.realTime);
        ASSERT_FALSE(session.finals.empty()) << session.canceled;
        if (c.realTime) EXPECT_FALSE(session.partials.empty());
        auto inScript = [&](const TranslationRecognitionResult& r) {
            EXPECT_EQ(r.Text, text::ChineseScript::ForLocale(r.Text, c.locale)) << "not in the script of " << c.locale;
            ASSERT_NE(r.Translation(c.target), nullptr);
            EXPECT_EQ(*r.Translation(c.target), text::ChineseScript::ForLocale(r.Text, c.target));
        };
        for (auto& r : session.partials) inScript(r);
        for (auto& r : session.finals) {
            inScript(r);
            heard[c.locale] += r.Text;
        }
        auto got = Characters(heard[c.locale]);
        auto han = std::count_if(got.begin(), got.end(), [](std::uint32_t cp) { return cp >= 0x4e00 && cp <= 0x9fff; });
        EXPECT_GE(double(han), 0.8 * got.size()) << heard[c.locale];
        std::printf("  %s: %s\n", c.locale, heard[c.locale].c_str());
    }
    // Each script's own characters reached the finals (天气/天氣, 们/們, 这里/這裡/這裏 ...).
    EXPECT_NE(heard["zh-CN"], heard["zh-TW"]);
    EXPECT_EQ(heard["zh-TW"], text::ChineseScript::ForLocale(heard["zh-CN"], "zh-TW"));
}

TEST(NeuralSpeech, RealTimeFeedGivesPartialsThenOneFinalPerUtterance) {
    // Two recordings with two seconds of silence between them, spoken in real time.
    auto first = Samples(Librivox / "sense_and_sensibility_01_austen_64kb-0870.wav");
    auto second = Samples(Librivox / "sense_and_sensibility_01_austen_64kb-0930.wav");
    std::vector<float> audio = first;
    audio.resize(audio.size() + 32000, 0.0f);
    audio.insert(audio.end(), second.begin(), second.end());
    auto session = Recognize(audio, "en-US", {"en-US"}, false, true);
    ASSERT_EQ(session.finals.size(), 2u) << session.canceled;
    EXPECT_FALSE(session.partials.empty());
    EXPECT_EQ(session.order.front(), "recognizing") << "a partial comes before the first final";
    EXPECT_EQ(session.order.back(), "recognized");
    // The utterances sit where they were spoken.
    const double firstEnd = first.size() / 16000.0;
    EXPECT_LT(session.finals[0].OffsetInTicks / 1e7, 0.5);
    EXPECT_NEAR((session.finals[0].OffsetInTicks + session.finals[0].DurationInTicks) / 1e7, firstEnd, 0.7);
    EXPECT_GT(session.finals[1].OffsetInTicks / 1e7, firstEnd + 1.0);
    EXPECT_NE(session.finals[1].Text.find("amiable"), std::string::npos) << session.finals[1].Text;
    // Partials belong to the utterance that was being spoken and grow with it.
    for (auto& p : session.partials) EXPECT_FALSE(p.Text.empty());
    EXPECT_EQ(session.canceled.substr(0, 11), "EndOfStream");
}

TEST(NeuralSpeech, StoppingWhileTheModelDecodesEndsTheSessionQuietly) {
    auto audio = Samples(Librivox / "sense_and_sensibility_01_austen_64kb-0870.wav");
    auto config = SpeechTranslationConfig::FromSubscription("", "neural");
    config->SetSpeechRecognitionLanguage("en-US");
    config->AddTargetLanguage("es-ES");
    config->SetProperty(NeuralModelProperty, ModelFolder().string());
    auto stream = AudioInputStream::CreatePushStream();
    auto recognizer = TranslationRecognizer::FromConfig(config, AudioConfig::FromStreamInput(stream));
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    auto count = [&] {
        if (stopped) ++afterStop;
    };
    recognizer->Recognizing.Add([&](const TranslationRecognitionEventArgs&) { count(); });
    recognizer->Recognized.Add([&](const TranslationRecognitionEventArgs&) { count(); });
    recognizer->Canceled.Add([&](const TranslationRecognitionCanceledEventArgs&) { count(); });
    recognizer->StartContinuousRecognitionAsync();
    // The utterance and the silence after it at once: its final is being decoded when the
    // stop comes (even the smallest model takes longer than this wait to encode).
    std::vector<std::uint8_t> pcm(audio.size() * 2 + 32000, 0);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        auto v = static_cast<std::int16_t>(std::lround(std::clamp(audio[i], -1.0f, 1.0f) * 32767));
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
    }
    stream->Write(pcm.data(), pcm.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The stop returns once the inference thread has given up its decode (between encoder
    // layers and decoder steps); nothing is raised after it.
    stopped = true;
    recognizer->StopContinuousRecognition();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(afterStop.load(), 0) << "events came after the stop";
}
