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
        auto loaded = neural::TranslationModel::Load(Fixture(c.folder));
        ASSERT_TRUE(loaded) << c.folder << ": " << loaded.ErrorText();
        auto& model = *loaded;
        EXPECT_EQ(model->Family(), c.family);
        model->SetDirection("en", "es");
        EXPECT_TRUE(model->Translates("en-US", "es-ES")) << c.folder;
        auto reference = Reference(c.folder);
        for (auto& sentence : reference["sentences"]) {
            const std::string text = sentence["text"];
            auto tokens = model->SourceTokens(text, "en", "es");
            ASSERT_TRUE(tokens) << c.folder << ": " << tokens.ErrorText();
            EXPECT_EQ(*tokens, sentence["sourceTokens"].get<std::vector<int>>()) << c.folder << ": " << text;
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
    auto loadedMarian = neural::MarianModel::Load(Fixture("marian-tiny"), "marian");
    ASSERT_TRUE(loadedMarian) << loadedMarian.ErrorText();
    auto& marian = *loadedMarian;
    EXPECT_EQ(marian->TargetToken("es-ES"), Reference("marian-tiny")["targetTokenId"].get<int>());
    EXPECT_FALSE(marian->TargetToken("ja-JP")) << "a target the model has no token for";
    marian->SetDirection("en", "ja");
    EXPECT_FALSE(marian->Translates("en", "ja"));
    auto untranslatable = marian->SourceTokens("Hello", "en", "ja");
    EXPECT_FALSE(untranslatable);
    EXPECT_NE(untranslatable.ErrorText().find("no target token"), std::string::npos) << untranslatable.ErrorText();

    auto loadedM2m = neural::MarianModel::Load(Fixture("m2m100-tiny"), "m2m_100");
    ASSERT_TRUE(loadedM2m) << loadedM2m.ErrorText();
    auto& m2m = *loadedM2m;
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
        ErrorKind kind; // a file that is not there, or one that is there but wrong
    };
    const std::vector<Case> cases{
        {"no config", [](auto& d) { std::filesystem::remove(d / "config.json"); }, "config.json: missing", ErrorKind::NotFound},
        {"a config that is not JSON", [](auto& d) { std::ofstream(d / "config.json") << "{model_type"; },
         "config.json: not a JSON object", ErrorKind::Invalid},
        {"a model type it does not run",
         [](auto& d) { std::ofstream(d / "config.json") << R"({"model_type": "bert"})"; }, "not a translation model",
         ErrorKind::Invalid},
        // The optional configs may be left out, but one that is there and broken is named
        // (its reason used to be dropped on the way).
        {"a generation config that is not JSON", [](auto& d) { std::ofstream(d / "generation_config.json") << "{\"num_beams\": "; },
         "generation_config.json: not a JSON object", ErrorKind::Invalid},
        {"a tokenizer config that is not an object", [](auto& d) { std::ofstream(d / "tokenizer_config.json") << "[1, 2]"; },
         "tokenizer_config.json: not a JSON object", ErrorKind::Invalid},
        {"no vocabulary", [](auto& d) { std::filesystem::remove(d / "vocab.json"); }, "vocab.json: missing", ErrorKind::NotFound},
        {"no source vocabulary", [](auto& d) { std::filesystem::remove(d / "source.spm"); }, "source.spm is missing",
         ErrorKind::NotFound},
        {"no target vocabulary", [](auto& d) { std::filesystem::remove(d / "target.spm"); }, "target.spm is missing",
         ErrorKind::NotFound},
        {"a vocabulary that is not SentencePiece",
         [](auto& d) { std::ofstream(d / "target.spm") << "not a model"; }, "not a SentencePiece model", ErrorKind::Invalid},
        {"no weights", [](auto& d) { std::filesystem::remove(d / "model.safetensors"); },
         "neither model.safetensors nor pytorch_model.bin", ErrorKind::NotFound},
        {"weights cut short",
         [](auto& d) { std::filesystem::resize_file(d / "model.safetensors", 4096); }, "model.safetensors", ErrorKind::Invalid},
    };
    for (auto& c : cases) {
        std::filesystem::remove_all(base);
        std::filesystem::copy(Fixture("marian-tiny"), base, std::filesystem::copy_options::recursive);
        c.damage(base);
        auto loaded = neural::TranslationModel::Load(base);
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_NE(loaded.ErrorText().find(c.reason), std::string::npos) << c.what << ": " << loaded.ErrorText();
        EXPECT_EQ(loaded.error().kind, c.kind) << c.what << ": " << loaded.ErrorText();
    }
    std::filesystem::remove_all(base);
}

// The generation and tokenizer configs only change defaults: a folder without them still
// loads (reading a default from the absent generation config used to throw).
TEST(TranslationModel, OptionalConfigsMayBeMissing) {
    const auto base = std::filesystem::temp_directory_path() / ("parlivo-translation-bare-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::copy(Fixture("marian-tiny"), base, std::filesystem::copy_options::recursive);
    std::filesystem::remove(base / "generation_config.json");
    std::filesystem::remove(base / "tokenizer_config.json");
    auto loaded = neural::TranslationModel::Load(base);
    EXPECT_TRUE(loaded) << loaded.ErrorText();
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
    auto loaded = neural::TranslationModel::Load(folder);
    ASSERT_TRUE(loaded) << loaded.ErrorText();
    auto& model = *loaded;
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
    auto refused = neural::TranslationModel::Load(folder);
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.ErrorText().find("refuses to call posix.system"), std::string::npos) << refused.ErrorText();
    // Not a zip at all.
    std::ofstream(folder / "pytorch_model.bin") << "not a checkpoint";
    auto notZip = neural::TranslationModel::Load(folder);
    EXPECT_FALSE(notZip);
    EXPECT_NE(notZip.ErrorText().find("pytorch_model.bin"), std::string::npos) << notZip.ErrorText();
    std::filesystem::remove_all(folder);
}

// A view into the middle of a storage (t[1:]) and a half-precision tensor, as torch.save
// wrote them; entries that are not tensors (a version number) are left out.
TEST(TranslationModel, PyTorchViewsKeepTheirOffsetsAndTypes) {
    auto opened = neural::TorchCheckpoint::Open(Fixture("torch") / "views.bin");
    ASSERT_TRUE(opened) << opened.ErrorText();
    auto& file = *opened;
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
