// Translation models found by direction and fetched by name from a loopback stand-in hub
// (tests/support/HubStandIn): the opus-mt pair with only PyTorch weights, a refused
// multilingual model, and the background fetch a session starts.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/models/ModelStore.h"
#include "platform/neural/TranslationModel.h"
#include "platform/speech/NeuralTranslator.h"
#include "platform/speech/TranslationModels.h"
#include "support/HubStandIn.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace parlivo::platform;
using namespace parlivo::platform::speech;
using parlivo::test::HubFile;
using parlivo::test::HubStandIn;
using parlivo::test::ScopedEnv;
using parlivo::test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path Fixtures = fs::path(PARLIVO_FIXTURES) / "neural";

class TranslationModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.Set("HF_ENDPOINT", hub.Endpoint());
        env.Set("HF_HUB_CACHE", (dir / "hub").string());
        env.Unset("HF_HOME");
        env.Unset("HF_HUB_OFFLINE");
        env.Unset("HF_TOKEN");
        models::ModelStore::SetDefaultUserFolder({});
        // The pair model as many opus-mt repositories keep it: PyTorch weights only.
        for (auto file : {"config.json", "generation_config.json", "source.spm", "target.spm", "vocab.json",
                          "tokenizer_config.json"}) {
            HubFile f;
            f.content = ReadAll(Fixtures / "marian-tiny" / file);
            hub.Add("Helsinki-NLP/opus-mt-en-es", file, f);
        }
        HubFile missing;
        missing.status = 404;
        hub.Add("Helsinki-NLP/opus-mt-en-es", "model.safetensors", missing);
        HubFile torch;
        torch.content = ReadAll(Fixtures / "torch" / "marian-tiny.bin");
        hub.Add("Helsinki-NLP/opus-mt-en-es", "pytorch_model.bin", torch);
        HubFile refused;
        refused.status = 403;
        hub.Add("facebook/m2m100_418M", "config.json", refused);
    }
    HubStandIn hub;
    TempDir dir;
    ScopedEnv env;
};

} // namespace

TEST_F(TranslationModelsTest, DirectionsFindTheirModelsAndFetchThemByName) {
    auto candidates = TranslationModels::Candidates("en-US", "es-ES");
    ASSERT_GE(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].Repo, "Helsinki-NLP/opus-mt-en-es");
    EXPECT_EQ(candidates.back().Repo, "facebook/m2m100_418M");
    EXPECT_FALSE(TranslationModels::OnDevice("en-US", "es-ES"));

    // A session starts the download in the background and serves with what is here meanwhile.
    TranslationModels::StartFetch("en-US", "es-ES");
    TranslationModels::WaitForFetch();
    auto here = TranslationModels::OnDevice("en-US", "es-ES");
    ASSERT_TRUE(here);
    EXPECT_EQ(here->Repo, "Helsinki-NLP/opus-mt-en-es");
    EXPECT_EQ(hub.Count("GET", "pytorch_model.bin"), 1u);
    auto loaded = TranslationModels::Load(*here);
    ASSERT_TRUE(loaded) << loaded.ErrorText();
    auto& model = *loaded;
    EXPECT_TRUE(model->Translates("en-US", "es-ES"));
    EXPECT_FALSE(model->Translate("The cat sleeps on the chair.", "en", "es", {}).Tokens.empty());
    auto route = NeuralTranslator::RouteFor("en-US", "es-ES", false, false);
    EXPECT_EQ(route.Describe(), "direct (Helsinki-NLP/opus-mt-en-es)");

    // The multilingual model is refused here: it is not asked for again, and a direction
    // only it would serve has no route, even once downloads are allowed.
    auto refused = TranslationModels::Fetch(candidates.back(), {}, nullptr);
    EXPECT_EQ(refused.Error, models::FetchError::NotAvailable) << refused.Message;
    EXPECT_TRUE(TranslationModels::Unavailable("facebook/m2m100_418M"));
    const auto asked = hub.Count("HEAD") + hub.Count("GET");
    TranslationModels::StartFetch("ja-JP", "ko-KR");
    TranslationModels::WaitForFetch();
    EXPECT_EQ(hub.Count("HEAD") + hub.Count("GET"), asked);
    EXPECT_EQ(NeuralTranslator::RouteFor("ja-JP", "ko-KR", false, true).Kind, TranslationRoute::Kind::None);
}
