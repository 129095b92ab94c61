// The Marian and M2M100 families against the reference implementation: tiny models with
// random weights (tests/fixtures/neural/*-tiny, made by make_translation_fixtures.py) and
// the token ids transformers generated from them. Random weights give arbitrary but
// deterministic outputs, so equal ids mean equal arithmetic: positions, norms, attention,
// the caches, the vocabulary mapping and the search's rules.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/neural/Kernels.h"
#include "platform/neural/MarianModel.h"
#include "platform/neural/SentencePiece.h"
#include "platform/neural/TorchCheckpoint.h"
#include "platform/neural/TranslationModel.h"

using namespace parlivo::platform;

namespace {

std::filesystem::path Fixture(const char* name) { return std::filesystem::path(PARLIVO_FIXTURES) / "neural" / name; }

nlohmann::json Reference(const char* name) {
    std::ifstream in(Fixture(name) / "reference.json");
    return nlohmann::json::parse(in);
}

} // namespace

TEST(TranslationModel, TinyModelsGiveTheReferenceTokens) {
    neural::SetThreads(1);
    struct Case {
        const char* folder;
        const char* family;
    };
    for (auto& c : std::vector<Case>{{"marian-tiny", "marian"}, {"m2m100-tiny", "m2m_100"}}) {
        std::string why;
        auto model = neural::TranslationModel::Load(Fixture(c.folder), &why);
        ASSERT_TRUE(model) << c.folder << ": " << why;
        EXPECT_EQ(model->Family(), c.family);
        model->SetDirection("en", "es");
        EXPECT_TRUE(model->Translates("en-US", "es-ES")) << c.folder;
        auto reference = Reference(c.folder);
        for (auto& sentence : reference["sentences"]) {
            const std::string text = sentence["text"];
            EXPECT_EQ(model->SourceTokens(text, "en", "es", &why), sentence["sourceTokens"].get<std::vector<int>>())
                << c.folder << ": " << text;
            for (auto [beam, key] : {std::pair{1, "greedy"}, {4, "beam4"}}) {
                neural::TranslateOptions options;
                options.Beam = beam;
                options.MaxTokens = 20;
                options.StopLoops = false; // random weights repeat themselves; the reference lets them
                auto result = model->Translate(text, "en", "es", options);
                EXPECT_EQ(result.Tokens, sentence[key].get<std::vector<int>>()) << c.folder << " " << key << ": " << text;
            }
        }
    }
}

TEST(TranslationModel, TargetTokensComeFromTheModelsVocabulary) {
    std::string why;
    auto marian = neural::MarianModel::Load(Fixture("marian-tiny"), "marian", &why);
    ASSERT_TRUE(marian) << why;
    EXPECT_EQ(marian->TargetToken("es-ES"), Reference("marian-tiny")["targetTokenId"].get<int>());
    EXPECT_FALSE(marian->TargetToken("ja-JP")) << "a target the model has no token for";
    marian->SetDirection("en", "ja");
    EXPECT_FALSE(marian->Translates("en", "ja"));
    EXPECT_TRUE(marian->SourceTokens("Hello", "en", "ja", &why).empty());
    EXPECT_NE(why.find("no target token"), std::string::npos) << why;

    auto m2m = neural::MarianModel::Load(Fixture("m2m100-tiny"), "m2m_100", &why);
    ASSERT_TRUE(m2m) << why;
    auto reference = Reference("m2m100-tiny");
    EXPECT_EQ(m2m->TargetToken("es-ES"), reference["targetLanguageTokenId"].get<int>());
    EXPECT_EQ(m2m->TargetToken("en-US"), reference["sourceLanguageTokenId"].get<int>());
    EXPECT_TRUE(m2m->Translates("zh-CN", "ko-KR")) << "every pair of its languages";
}

TEST(TranslationModel, BrokenFoldersAreRefusedWithTheReason) {
    const auto base = std::filesystem::temp_directory_path() / ("parlivo-translation-" + std::to_string(::getpid()));
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> damage;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"no config", [](auto& d) { std::filesystem::remove(d / "config.json"); }, "config.json: missing"},
        {"a model type it does not run",
         [](auto& d) { std::ofstream(d / "config.json") << R"({"model_type": "bert"})"; }, "not a translation model"},
        {"no source vocabulary", [](auto& d) { std::filesystem::remove(d / "source.spm"); }, "source.spm is missing"},
        {"a vocabulary that is not SentencePiece",
         [](auto& d) { std::ofstream(d / "target.spm") << "not a model"; }, "not a SentencePiece model"},
        {"weights cut short",
         [](auto& d) { std::filesystem::resize_file(d / "model.safetensors", 4096); }, "model.safetensors"},
    };
    for (auto& c : cases) {
        std::filesystem::remove_all(base);
        std::filesystem::copy(Fixture("marian-tiny"), base, std::filesystem::copy_options::recursive);
        c.damage(base);
        std::string why;
        EXPECT_FALSE(neural::TranslationModel::Load(base, &why)) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
    std::filesystem::remove_all(base);
}

// A PyTorch checkpoint of the same model gives the same tokens: the pickle's tensors, their
// shared storage (tied embeddings) and their offsets are read without running the pickle.
TEST(TranslationModel, PyTorchCheckpointsAreReadWithoutRunningThem) {
    const auto folder = std::filesystem::temp_directory_path() / ("parlivo-torch-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::copy(Fixture("marian-tiny"), folder, std::filesystem::copy_options::recursive);
    std::filesystem::remove(folder / "model.safetensors");
    std::filesystem::copy_file(Fixture("torch") / "marian-tiny.bin", folder / "pytorch_model.bin");
    std::string why;
    auto model = neural::TranslationModel::Load(folder, &why);
    ASSERT_TRUE(model) << why;
    auto reference = Reference("marian-tiny");
    for (auto& sentence : reference["sentences"]) {
        neural::TranslateOptions options;
        options.MaxTokens = 20;
        options.StopLoops = false;
        EXPECT_EQ(model->Translate(sentence["text"], "en", "es", options).Tokens, sentence["greedy"].get<std::vector<int>>());
    }

    // A pickle that calls anything but the tensor constructors is refused, and says what it asked for.
    std::filesystem::copy_file(Fixture("torch") / "calls-os.bin", folder / "pytorch_model.bin",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(neural::TranslationModel::Load(folder, &why));
    EXPECT_NE(why.find("refuses to call posix.system"), std::string::npos) << why;
    // Not a zip at all.
    std::ofstream(folder / "pytorch_model.bin") << "not a checkpoint";
    EXPECT_FALSE(neural::TranslationModel::Load(folder, &why));
    EXPECT_NE(why.find("pytorch_model.bin"), std::string::npos) << why;
    std::filesystem::remove_all(folder);
}

// A view into the middle of a storage (t[1:]) and a half-precision tensor, as torch.save
// wrote them; entries that are not tensors (a version number) are left out.
TEST(TranslationModel, PyTorchViewsKeepTheirOffsetsAndTypes) {
    std::string why;
    auto file = neural::TorchCheckpoint::Open(Fixture("torch") / "views.bin", &why);
    ASSERT_TRUE(file) << why;
    EXPECT_EQ(file->Tensors().size(), 3u);
    auto* whole = file->Find("a");
    auto* tail = file->Find("b");
    auto* half = file->Find("h");
    ASSERT_TRUE(whole && tail && half);
    EXPECT_EQ(whole->Shape, (std::vector<std::int64_t>{4, 6}));
    EXPECT_EQ(tail->Shape, (std::vector<std::int64_t>{3, 6}));
    auto values = tail->ToFloat();
    ASSERT_EQ(values.size(), 18u);
    EXPECT_EQ(values.front(), 6.0f);
    EXPECT_EQ(values.back(), 23.0f);
    EXPECT_EQ(half->Type, neural::DType::F16);
    EXPECT_EQ(half->ToFloat(), (std::vector<float>{1, 1, 1}));
}
