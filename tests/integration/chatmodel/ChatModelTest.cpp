// The chat model on the smallest of its family (SmolLM2-135M-Instruct), fetched by name.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/neural/ChatModel.h"

#include "support/TestSupport.h"

using namespace parlivo::platform;

namespace {

// Runs a small chat model end to end: answers and streaming, the ways a generation stops, the
// context limit, concurrent use, seeded sampling and the refusal of folders that cannot be loaded.
// The model folder is fetched once per process and the model loaded once from it, both kept in
// function-local statics, so the tests share one const model. What differs between runs, such as
// the cancel flag, the deadline or the seed, travels in the ChatOptions of each call.
std::filesystem::path ModelFolder() {
    static std::filesystem::path folder = [] {
        models::ModelStore store;
        const auto& files = models::ChatModelFiles();
        auto result = store.Fetch(models::TestChatModel, files.Required, files.Optional);
        EXPECT_TRUE(result.Ok()) << result.Message;
        return result.Folder;
    }();
    return folder;
}

// The initializer runs once, so a failed load is reported by EXPECT only in the first test that
// gets here. The pointer then stays null, and every call throws, which ends the calling test
// instead of letting it dereference null.
const neural::ChatModel& Model() {
    static std::unique_ptr<neural::ChatModel> model = [] {
        std::string error;
        auto loaded = neural::ChatModel::Load(ModelFolder(), &error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }();
    if (!model) throw std::runtime_error("no chat model");
    return *model;
}

const std::vector<neural::ChatMessage> Capital{{"user", "What is the capital of France?"}};

// Relies on SanitizeUtf8 leaving well-formed text as it is: a character cut in the middle would be
// changed, and the comparison fails.
bool WholeUtf8(const std::string& text) { return neural::SanitizeUtf8(text) == text; }

} // namespace

TEST(ChatModel, AnswersAndStreamsTheSameTextDeterministically) {
    const auto& model = Model();
    EXPECT_EQ(model.Name(), models::TestChatModel);
    EXPECT_EQ(model.ContextLength(), 8192);
    std::string streamed;
    neural::ChatOptions options;
    // The callback only appends, so the comparison below fails if a piece is lost, repeated or out
    // of order.
    auto first = model.Generate(Capital, options, [&](const std::string& piece) { streamed += piece; });
    EXPECT_EQ(first.FinishReason, "stop");
    EXPECT_NE(first.Text.find("Paris"), std::string::npos) << first.Text;
    EXPECT_EQ(streamed, first.Text);
    EXPECT_EQ(first.PromptTokens, model.CountTokens(Capital));
    EXPECT_EQ(first.CompletionTokens, static_cast<int>(first.Tokens.size()));
    EXPECT_TRUE(first.Error.empty());
    // The second run has no callback: equal tokens show both that the default options repeat
    // themselves and that streaming does not influence the answer.
    auto again = model.Generate(Capital, options, nullptr);
    EXPECT_EQ(again.Tokens, first.Tokens);
    EXPECT_EQ(again.Text, first.Text);
}

TEST(ChatModel, StreamedPiecesAreWholeCharacters) {
    std::vector<std::string> pieces;
    neural::ChatOptions options;
    options.MaxTokens = 40;
    auto result = Model().Generate({{"user", "请用中文介绍一下长城。"}}, options,
                                   [&](const std::string& piece) { pieces.push_back(piece); });
    std::string joined;
    for (auto& piece : pieces) {
        // Each piece is checked by itself, because the joined text would be well formed even if a
        // character had been cut between two pieces.
        EXPECT_TRUE(WholeUtf8(piece));
        joined += piece;
    }
    EXPECT_EQ(joined, result.Text);
    // Chinese characters are three bytes, often split over two tokens: fewer pieces than tokens.
    EXPECT_GT(result.Text.size(), 20u);
    EXPECT_LT(pieces.size(), result.Tokens.size());
}

// Each row starts a fresh generation that one condition has to end, and checks the reason given
// and how many tokens were produced by then.
TEST(ChatModel, StopsAtTheLimitTheCancelAndTheDeadline) {
    const auto& model = Model();
    const std::vector<neural::ChatMessage> essay{{"user", "Write a long essay about the history of Europe."}};
    struct Case {
        const char* name;
        int maxTokens;
        bool cancelBefore;
        int cancelAfterPieces; // 0: never
        bool pastDeadline;
        const char* reason;
        // An upper bound, not an exact count. With the flag set at the third piece, one more token
        // may already be under way, hence 4; a stop before the prompt pass leaves 0.
        int maxCompletion;
    };
    const Case cases[] = {
        {"max tokens", 5, false, 0, false, "length", 5},
        {"cancelled while answering", 200, false, 3, false, "cancelled", 4},
        {"cancelled before the prompt pass", 200, true, 0, false, "cancelled", 0},
        {"deadline passed", 200, false, 0, true, "timeout", 0},
    };
    for (const auto& c : cases) {
        // The options hold only a pointer to this flag, so it has to live until Generate returns.
        std::atomic<bool> cancel{c.cancelBefore};
        neural::ChatOptions options;
        options.MaxTokens = c.maxTokens;
        options.Cancel = &cancel;
        if (c.pastDeadline) options.Deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        int pieces = 0;
        auto result = model.Generate(essay, options, [&](const std::string&) {
            // The count is raised before the comparison and so starts at 1, which is why a 0 in
            // the table never cancels.
            if (++pieces == c.cancelAfterPieces) cancel = true;
        });
        EXPECT_EQ(result.FinishReason, c.reason) << c.name;
        EXPECT_LE(result.CompletionTokens, c.maxCompletion) << c.name;
        // The bound above would also accept an answer that ended early; the limit case has to use
        // up its five tokens exactly.
        if (c.maxTokens == 5) EXPECT_EQ(result.CompletionTokens, 5);
        EXPECT_TRUE(WholeUtf8(result.Text)) << c.name;
    }
}

// A client that goes away, or a deadline that passes, during the pass over a long prompt
// (some seconds) stops it within a layer, not at its end.
TEST(ChatModel, ALongPromptPassStopsWithinALayer) {
    const auto& model = Model();
    std::string text;
    // 600 sentences of nine words make 5400 words: long enough for a slow prompt pass, yet below
    // the context of 8192 tokens, beyond which the prompt would be refused with "length" before
    // any pass.
    for (int i = 0; i < 600; ++i) text += "The quick brown fox jumps over the lazy dog. ";
    const std::vector<neural::ChatMessage> messages{{"user", text}};
    ASSERT_GT(model.CountTokens(messages), 5000);
    for (bool byDeadline : {false, true}) {
        std::atomic<bool> cancel{false};
        neural::ChatOptions options;
        options.Cancel = &cancel;
        const auto began = std::chrono::steady_clock::now();
        const double cpuBefore = parlivo::test::ProcessCpuSeconds();
        if (byDeadline) options.Deadline = began + std::chrono::milliseconds(200);
        std::thread client([&] {
            // In the deadline round the thread leaves at once, so the flag stays false and only
            // the deadline can end the pass.
            if (byDeadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancel = true;
        });
        auto result = model.Generate(messages, options, nullptr);
        const double cpu = parlivo::test::ProcessCpuSeconds() - cpuBefore;
        // Joined inside the loop body because the thread refers to this round's cancel flag, and
        // destroying a joinable std::thread ends the process.
        client.join();
        EXPECT_EQ(result.FinishReason, byDeadline ? "timeout" : "cancelled");
        EXPECT_EQ(result.CompletionTokens, 0);
        // The work done is counted in CPU time, which a busy machine does not stretch: 200 ms
        // on two threads and the rest of a layer. The whole pass takes over ten times as much.
        EXPECT_LT(cpu, 1.5) << (byDeadline ? "deadline" : "cancel");
    }
}

TEST(ChatModel, APromptOverTheContextIsRefusedWithBothCounts) {
    const auto& model = Model();
    std::string longText;
    // 9000 words are more than the 8192 tokens of the context; the assertion below confirms it
    // with the model's own count.
    for (int i = 0; i < 9000; ++i) longText += "word ";
    const std::vector<neural::ChatMessage> messages{{"user", longText}};
    int count = model.CountTokens(messages);
    ASSERT_GT(count, model.ContextLength());
    auto result = model.Generate(messages, {}, nullptr);
    EXPECT_EQ(result.FinishReason, "length");
    EXPECT_TRUE(result.Text.empty());
    EXPECT_EQ(result.PromptTokens, count);
    EXPECT_NE(result.Error.find(std::to_string(count)), std::string::npos) << result.Error;
    EXPECT_NE(result.Error.find("8192"), std::string::npos) << result.Error;
}

TEST(ChatModel, ConcurrentConversationsKeepTheirOwnState) {
    const auto& model = Model();
    neural::ChatOptions options;
    options.MaxTokens = 24;
    const std::vector<neural::ChatMessage> other{{"user", "Name three colours."}};
    // The runs made alone are the reference: if two simultaneous generations shared a cache or
    // position, their tokens would differ from these.
    auto alone = model.Generate(Capital, options, nullptr);
    auto otherAlone = model.Generate(other, options, nullptr);
    neural::ChatResult a, b;
    std::thread first([&] { a = model.Generate(Capital, options, nullptr); });
    std::thread second([&] { b = model.Generate(other, options, nullptr); });
    // Both results are written by the threads and may be read only after the joins.
    first.join();
    second.join();
    EXPECT_EQ(a.Tokens, alone.Tokens);
    EXPECT_EQ(b.Tokens, otherAlone.Tokens);
}

TEST(ChatModel, SamplingFollowsItsSeed) {
    neural::ChatOptions options;
    options.MaxTokens = 24;
    options.Temperature = 0.9f;
    options.TopP = 0.95f;
    options.Seed = 7;
    const std::vector<neural::ChatMessage> story{{"user", "Tell me a story about a cat."}};
    auto one = Model().Generate(story, options, nullptr);
    auto two = Model().Generate(story, options, nullptr);
    EXPECT_EQ(one.Tokens, two.Tokens);
    // Both runs reach the limit, so the comparison with the other seed covers a full 24 tokens.
    EXPECT_EQ(one.CompletionTokens, 24);
    // Seeds give different stories (24 tokens at 0.9 agree by chance almost never).
    options.Seed = 8;
    EXPECT_NE(Model().Generate(story, options, nullptr).Tokens, one.Tokens);
}

TEST(ChatModel, RefusesOtherChatFormatsAndBrokenFolders) {
    auto folder = ModelFolder();
    parlivo::test::TempDir temp;
    auto copy = temp.Path() / "other-format";
    std::filesystem::create_directories(copy);
    // Everything except tokenizer_config.json is linked to the real model, so the chat template is
    // the only reason left for the refusal. The canonical path is absolute, which keeps the links
    // valid from the temporary folder.
    for (const char* file : {"config.json", "tokenizer.json", "generation_config.json", "model.safetensors"}) {
        std::filesystem::create_symlink(std::filesystem::canonical(folder / file), copy / file);
    }
    std::ofstream(copy / "tokenizer_config.json")
        << R"({"chat_template": "{% for m in messages %}[INST] {{ m['content'] }} [/INST]{% endfor %}"})";
    std::string error;
    EXPECT_FALSE(neural::ChatModel::Load(copy, &error));
    EXPECT_NE(error.find("ChatML"), std::string::npos) << error;
    // The message has to fit on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos);

    // The link has to go first: opening it for writing would follow it and truncate the weights of
    // the fetched model that the other tests use.
    std::filesystem::remove(copy / "model.safetensors");
    std::ofstream(copy / "model.safetensors") << "not a safetensors file";
    // The template now contains a ChatML marker, so the load gets past the format check and has to
    // fail on the weights.
    std::ofstream(copy / "tokenizer_config.json", std::ios::trunc) << R"({"chat_template": "<|im_start|>"})";
    EXPECT_FALSE(neural::ChatModel::Load(copy, &error));
    EXPECT_NE(error.find("model.safetensors"), std::string::npos) << error;

    EXPECT_FALSE(neural::ChatModel::Load(temp.Path() / "missing", &error));
    EXPECT_NE(error.find("config.json"), std::string::npos) << error;
}
