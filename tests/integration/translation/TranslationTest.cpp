// Text translation on the device with the smallest translation model the hub serves
// (google-t5/t5-small, fetched by name through the model store), directly, through
// English, and within a memory budget.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/neural/Kernels.h"
#include "platform/neural/TranslationModel.h"
#include "platform/speech/BuiltinEngines.h"
#include "platform/speech/LanguageAbilities.h"
#include "platform/speech/TextTranslation.h"
#include "platform/speech/NeuralTranslator.h"
#include "platform/speech/TranslationModels.h"

using namespace parlivo::platform;
using namespace parlivo::platform::speech;

namespace {

const char* TestModel = "google-t5/t5-small";

std::filesystem::path ModelFolder() {
    static std::filesystem::path folder = [] {
        models::ModelStore store;
        const auto& files = models::TranslationFiles("t5");
        auto result = store.Fetch(TestModel, files.Required, files.Optional);
        EXPECT_TRUE(result.Ok()) << result.Message;
        return result.Folder;
    }();
    return folder;
}

std::unique_ptr<neural::TranslationModel> LoadModel() {
    auto model = neural::TranslationModel::Load(ModelFolder());
    EXPECT_TRUE(model) << model.ErrorText();
    return model ? *std::move(model) : nullptr;
}

// Resident memory of this process, in bytes.
std::uint64_t Resident() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

class Translation : public ::testing::Test {
protected:
    static void SetUpTestSuite() { neural::SetThreads(2); }
};

} // namespace

// Greedy tokens of transformers' T5ForConditionalGeneration.generate(num_beams=1) for the
// same model and inputs, recorded once: the encoder, the relative position buckets, the
// cached decoder and the tied output scaling all have to be right to give them.
TEST_F(Translation, GreedyTokensEqualTheReferenceImplementation) {
    auto model = LoadModel();
    ASSERT_TRUE(model);
    struct Case {
        const char *text, *to;
        std::vector<int> tokens;
    };
    const std::vector<Case> cases{
        {"The cat sits on the mat.", "de", {316, 16699, 15, 3, 18987, 219, 74, 5199, 15, 5, 1}},
        {"The cat sits on the mat.", "fr", {312, 3582, 3, 7, 31, 6500, 849, 244, 90, 6928, 5, 1}},
        {"Go forward ten meters.", "de", {12509, 35, 292, 3, 13140, 12136, 3067, 5, 1}},
        {"Go forward ten meters.", "fr", {432, 457, 3, 35, 2885, 20679, 3, 16674, 5, 1}},
        {"And Mr. John Dashwood had then leisure to consider how much there might be prudently in his power to do for "
         "them.",
         "fr", {1754, 283, 5,    1079, 644,  107, 2037, 3,    3925, 3639, 3,    14970, 23,  52,
                20,   27021, 52, 3,    85,   3,   4479, 500,  3,    173,  11022, 3,   63,  3517,
                3,    12129, 26, 1433, 247,  520, 5969, 171,  3,    2623, 5,    1}},
    };
    for (auto& c : cases) {
        auto result = model->Translate(c.text, "en", c.to, {});
        EXPECT_EQ(result.Tokens, c.tokens) << c.text << " → " << c.to << ": " << result.Text;
    }
}

TEST_F(Translation, KeyWordsInEachDirectionTheModelServes) {
    auto model = LoadModel();
    ASSERT_TRUE(model);
    struct Case {
        const char *text, *to, *word;
    };
    const std::vector<Case> cases{
        {"The cat is sleeping on the sofa.", "de", "Katze"},
        {"The cat is sleeping on the sofa.", "fr", "chat"},
        {"Where is the train station?", "de", "Bahnhof"},
        {"Where is the train station?", "fr", "gare"},
        {"I would like a cup of coffee, please.", "de", "Kaffee"},
        {"I would like a cup of coffee, please.", "fr", "café"},
    };
    for (int beam : {1, 4}) {
        for (auto& c : cases) {
            neural::TranslateOptions options;
            options.Beam = beam;
            auto result = model->Translate(c.text, "en", c.to, options);
            EXPECT_NE(result.Text.find(c.word), std::string::npos)
                << "beam " << beam << ": " << c.text << " → " << c.to << " gave \"" << result.Text << "\"";
            EXPECT_FALSE(result.Looped);
        }
    }
    // Directions its files do not name are refused, not guessed.
    EXPECT_TRUE(model->Translates("en-US", "de-DE"));
    EXPECT_FALSE(model->Translates("de-DE", "en-US"));
    EXPECT_FALSE(model->Translates("en-US", "ja-JP"));
    auto untranslatable = model->SourceTokens("Hello", "en", "ja");
    EXPECT_FALSE(untranslatable);
    EXPECT_NE(untranslatable.ErrorText().find("does not translate"), std::string::npos) << untranslatable.ErrorText();
    EXPECT_TRUE(model->Translate("", "en", "de", {}).Text.empty());
}

TEST_F(Translation, ACancelledTranslationStopsAndSaysSo) {
    auto model = LoadModel();
    ASSERT_TRUE(model);
    std::atomic<bool> cancel{true};
    neural::TranslateOptions options;
    options.Cancel = &cancel;
    auto result = model->Translate("The cat sits on the mat.", "en", "de", options);
    EXPECT_TRUE(result.Cancelled);
    EXPECT_TRUE(result.Text.empty());
}

// Spanish into German: no model reads Spanish here, so the offline pair makes the English
// and the model the German.
TEST_F(Translation, APairWithoutADirectModelGoesThroughEnglish) {
    ModelFolder();
    auto route = NeuralTranslator::RouteFor("es-ES", "de-DE", false, false);
    ASSERT_EQ(route.Kind, TranslationRoute::Kind::Pivot) << route.Describe();
    EXPECT_EQ(route.Legs, (std::vector<std::string>{"apertium", TestModel}));
    NeuralTranslator translator("es-ES", {"de-DE", "en-US"}, {.FetchMissing = false});
    auto list = translator.TranslateAll("El gato duerme en el sofá.", true);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[0].second.find("Katze"), std::string::npos) << list[0].second;
    EXPECT_NE(list[1].second.find("cat"), std::string::npos) << list[1].second;

    // Speech brings its own English (the recognizer's translation): the pivot starts there.
    NeuralTranslator spoken("zh-CN", {"fr-FR", "en-US"}, {.FetchMissing = false});
    std::string english = "The cat sleeps on the sofa.";
    auto heard = spoken.TranslateAll("猫在沙发上睡觉。", true, &english);
    EXPECT_NE(heard[0].second.find("chat"), std::string::npos) << heard[0].second;
    EXPECT_EQ(heard[1].second, english);
}

TEST_F(Translation, PartialsTranslateOnlyTheirFinishedSentences) {
    ModelFolder();
    NeuralTranslator translator("en-US", {"de-DE"}, {.FetchMissing = false});
    auto partial = translator.Translate("The cat is sleeping. The dog is", "en-US", "de-DE", false);
    EXPECT_NE(partial.find("Katze"), std::string::npos) << partial;
    EXPECT_EQ(partial.find("Hund"), std::string::npos) << "the unfinished sentence waits: " << partial;
    auto final = translator.Translate("The cat is sleeping. The dog is barking.", "en-US", "de-DE", true);
    EXPECT_EQ(final.find(partial), 0u) << "the first sentence is kept as it was: " << final;
    EXPECT_NE(final.find("Hund"), std::string::npos) << final;
}

// Japanese into Korean has no model on this device and none the test lets it fetch:
// the engine says it cannot translate it (the screens show their notice), and the text
// comes back empty rather than as a copy of the Japanese.
TEST_F(Translation, APairWithNoModelIsReportedAsUncovered) {
    auto route = NeuralTranslator::RouteFor("ja-JP", "ko-KR", false, false);
    EXPECT_EQ(route.Kind, TranslationRoute::Kind::None) << route.Describe();
    EXPECT_EQ(route.Describe(), "none");
    NeuralTranslator translator("ja-JP", {"ko-KR"}, {.FetchMissing = false});
    EXPECT_EQ(translator.TranslateAll("猫がソファで寝ています。", true).front().second, "");
    RegisterNeuralAbilities();
    EXPECT_FALSE(LanguageAbilities::Translates("neural", "ja-JP", "ko-KR"));
    EXPECT_TRUE(LanguageAbilities::Translates("neural", "en-US", "de-DE"));
    EXPECT_NE(LanguageAbilities::Route("neural", "en-US", "de-DE").find(TestModel), std::string::npos);
}

// A budget of five models: the sixth evicts the least recently used one, whose memory
// goes back to the system once no translation holds it.
TEST_F(Translation, TheSixthModelInABudgetOfFiveEvictsTheLeastRecentlyUsed) {
    const auto folder = ModelFolder().string();
    const std::vector<std::string> keys{"de", "fr", "es", "it", "nl", "ru"};
    std::uint64_t one = 0;
    {
        auto probe = TranslationModels::LoadFolder(folder, "en", "probe");
        ASSERT_TRUE(probe) << probe.ErrorText();
        one = (*probe)->Bytes();
    }
    const auto budget = TranslationModels::MemoryBudget();
    TranslationModels::SetMemoryBudget(0); // empties the set
    TranslationModels::SetMemoryBudget(one * 5 + one / 2);
    auto use = [&](const std::string& key) {
        auto model = TranslationModels::LoadFolder(folder, "en", key);
        ASSERT_TRUE(model) << model.ErrorText();
        EXPECT_FALSE((*model)->Translate("The cat is sleeping.", "en", "de", {}).Text.empty()); // touches every weight
    };
    for (int i = 0; i < 5; ++i) use(keys[i]);
    use(keys[0]); // the first is the most recent now: the second is the oldest
    EXPECT_EQ(TranslationModels::Loaded().size(), 5u);
    const auto before = Resident();
    use(keys[5]);
    auto loaded = TranslationModels::Loaded();
    EXPECT_EQ(loaded.size(), 5u);
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), folder + "#en-" + keys[1]), 0) << "the oldest went";
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), folder + "#en-" + keys[0]), 1) << "the recently used stayed";
    EXPECT_LE(TranslationModels::LoadedBytes(), TranslationModels::MemoryBudget());
    // One model came in and one went out: resident memory stays where five put it.
    const auto after = Resident();
    EXPECT_LT(after, before + one / 2) << "before " << before / 1e6 << " MB, after " << after / 1e6 << " MB";
    TranslationModels::SetMemoryBudget(0);
    EXPECT_LT(Resident(), after - 3 * one) << "emptied, the weights' memory is returned";
    TranslationModels::SetMemoryBudget(budget);
}

// A corrected line is translated again the way the engine translated the speech.
TEST_F(Translation, ACorrectedLineIsTranslatedAgainWithTheDevicesModel) {
    ModelFolder();
    RegisterBuiltinEngines();
    auto result = TextTranslators::For("neural")("en-US", "de-DE", "The cat sleeps on the sofa.");
    ASSERT_TRUE(result.Text) << result.Error;
    EXPECT_NE(result.Text->find("Katze"), std::string::npos) << *result.Text;
    // Where no model serves, the offline pairs still do.
    auto spanish = TextTranslators::For("neural")("en-US", "es-ES", "The cat sleeps.");
    ASSERT_TRUE(spanish.Text) << spanish.Error;
    EXPECT_NE(spanish.Text->find("gato"), std::string::npos) << *spanish.Text;
}
