// The search over a decoder whose next-token probabilities are a table of what came
// before: where greedy and beam search part, and the rules every step applies.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "platform/neural/BeamSearch.h"

using namespace parlivo::platform::neural;

namespace {

constexpr int End = 0, A = 1, B = 2, Start = 3, Tokens = 4;

// Probabilities of the next token after a history (without the start token); a history
// the table does not name ends for sure.
class TableDecoder final : public StepDecoder {
public:
    explicit TableDecoder(std::map<std::vector<int>, std::vector<float>> table) : _table(std::move(table)) {}
    int Vocab() const override { return Tokens; }
    void Step(const std::vector<int>& tokens, const std::vector<int>& parents, std::vector<float>& logits) override {
        std::vector<std::vector<int>> next;
        for (std::size_t r = 0; r < tokens.size(); ++r) {
            auto history = parents[r] < int(_histories.size()) ? _histories[parents[r]] : std::vector<int>{};
            if (tokens[r] != Start) history.push_back(tokens[r]);
            next.push_back(history);
        }
        _histories = next;
        logits.assign(tokens.size() * Tokens, -30.0f);
        for (std::size_t r = 0; r < tokens.size(); ++r) {
            auto it = _table.find(_histories[r]);
            std::vector<float> p = it != _table.end() ? it->second : std::vector<float>{1, 0, 0, 0};
            for (int v = 0; v < Tokens; ++v) logits[r * Tokens + v] = p[v] > 0 ? std::log(p[v]) : -30.0f;
        }
        ++steps;
    }
    int steps = 0;

private:
    std::map<std::vector<int>, std::vector<float>> _table;
    std::vector<std::vector<int>> _histories;
};

// Greedy takes A (0.6) and ends after A A (0.6 · 0.36 = 0.22); B then the end is likelier
// (0.4 · 0.99 = 0.40), which only a search of more than one hypothesis finds.
const std::map<std::vector<int>, std::vector<float>> Garden{
    {{}, {0.0f, 0.6f, 0.4f, 0}},
    {{A}, {0.30f, 0.36f, 0.34f, 0}},
    {{A, A}, {1, 0, 0, 0}},
    {{B}, {0.99f, 0.005f, 0.005f, 0}},
};

} // namespace

TEST(BeamSearch, GreedyAndBeamPartWhereTheLikelierSequenceStartsLessLikely) {
    struct Case {
        int beam;
        std::vector<int> tokens;
    };
    for (auto& c : std::vector<Case>{{1, {A, A, End}}, {2, {B, End}}, {4, {B, End}}}) {
        TableDecoder decoder(Garden);
        SearchOptions options;
        options.Beam = c.beam;
        options.End = End;
        options.MaxTokens = 10;
        auto result = Search(decoder, Start, options);
        EXPECT_EQ(result.Tokens, c.tokens) << "beam " << c.beam;
        EXPECT_FALSE(result.Looped);
    }
}

TEST(BeamSearch, ForcedBannedAndLengthRules) {
    SearchOptions options;
    options.End = End;
    options.MaxTokens = 10;
    for (int beam : {1, 3}) {
        options.Beam = beam;
        {
            // A forced first token (a target language) whatever its probability.
            TableDecoder decoder(Garden);
            auto forced = options;
            forced.Forced = {B};
            EXPECT_EQ(Search(decoder, Start, forced).Tokens, (std::vector<int>{B, End})) << "beam " << beam;
        }
        {
            // A banned token is never produced, however likely.
            TableDecoder decoder(Garden);
            auto banned = options;
            banned.Banned = {B};
            EXPECT_EQ(Search(decoder, Start, banned).Tokens, (std::vector<int>{A, A, End})) << "beam " << beam;
        }
        {
            // The last allowed step can only end the sequence.
            TableDecoder decoder({{{}, {0, 1, 0, 0}}, {{A}, {0, 1, 0, 0}}, {{A, A}, {0, 0, 1, 0}}});
            auto short_ = options;
            short_.MaxTokens = 3;
            auto result = Search(decoder, Start, short_);
            EXPECT_EQ(result.Tokens, (std::vector<int>{A, A, End})) << "beam " << beam;
            EXPECT_LE(decoder.steps, 3);
        }
    }
}

TEST(BeamSearch, ALoopIsCutAndACancelStopsAtOnce) {
    // After A always A again: the repetition guard ends it long before the limit.
    std::map<std::vector<int>, std::vector<float>> loop;
    std::vector<int> history;
    for (int i = 0; i < 60; ++i) {
        loop[history] = {0.01f, 0.98f, 0.01f, 0};
        history.push_back(A);
    }
    for (int beam : {1, 2}) {
        TableDecoder decoder(loop);
        SearchOptions options;
        options.Beam = beam;
        options.End = End;
        options.MaxTokens = 50;
        auto result = Search(decoder, Start, options);
        EXPECT_TRUE(result.Looped) << "beam " << beam;
        EXPECT_LT(result.Tokens.size(), 15u) << "beam " << beam;
    }
    std::atomic<bool> cancel{true};
    TableDecoder decoder(Garden);
    SearchOptions options;
    options.End = End;
    options.Cancel = &cancel;
    auto result = Search(decoder, Start, options);
    EXPECT_TRUE(result.Cancelled);
    EXPECT_EQ(decoder.steps, 0);
}
