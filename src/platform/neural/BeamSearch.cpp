/*
 * Chooses the token sequence that a StepDecoder generates, either by taking the best token at each
 * step or by keeping several hypotheses side by side. Both ways repeat one cycle: check for a
 * stop, feed the last tokens and their parent rows to the decoder, take log probabilities,
 * constrain them, choose. The decoder keeps the history of each row, so the tokens and parents
 * left by one step must reach the next Step in the same row order as the running hypotheses. A
 * cancel or a passed deadline ends the cycle but keeps what was generated until then.
 */
#include "platform/neural/BeamSearch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/neural/Checkpoint.h"

namespace parlivo::platform::neural {
namespace {

constexpr float NegInf = -std::numeric_limits<float>::infinity();

// Polled once before each decoder step, so a step under way is finished first. When both
// conditions hold, only Cancelled is set, because it is tested first.
bool Stopped(const SearchOptions& options, SearchResult& result) {
    if (options.Cancel && options.Cancel->load()) {
        result.Cancelled = true;
        return true;
    }
    if (options.Deadline && std::chrono::steady_clock::now() >= *options.Deadline) {
        result.TimedOut = true;
        return true;
    }
    return false;
}

// The rules every step applies to a row's scores before a token is chosen.
void Constrain(float* scores, int vocab, int step, const SearchOptions& options) {
    // Ids outside the vocabulary are ignored, so an unset id of -1 does no harm here.
    for (int banned : options.Banned) {
        if (banned >= 0 && banned < vocab) scores[banned] = NegInf;
    }
    // Forcing rewrites the whole row after the ban, so a forced token wins even if it is banned.
    // Its log probability of 0 adds nothing to a hypothesis's sum, and this rule also wins over
    // the end at the limit.
    if (step < static_cast<int>(options.Forced.size())) {
        int forced = options.Forced[step];
        for (int i = 0; i < vocab; ++i) scores[i] = i == forced ? 0.0f : NegInf;
        return;
    }
    // The last step may only end the sequence.
    if (options.EndAtLimit && step == options.MaxTokens - 1 && options.End >= 0) {
        for (int i = 0; i < vocab; ++i) scores[i] = i == options.End ? 0.0f : NegInf;
        return;
    }
    // A ban takes probability away from the row; a second softmax shares it out again. With 0.5,
    // 0.3 and 0.2 and the last one banned, the others become 0.625 and 0.375.
    if (options.Renormalize && !options.Banned.empty()) {
        std::vector<float> copy(scores, scores + vocab), again;
        LogSoftmax(copy.data(), vocab, again);
        std::copy(again.begin(), again.end(), scores);
    }
}

SearchResult Greedy(StepDecoder& decoder, int start, const SearchOptions& options) {
    SearchResult result;
    const int vocab = decoder.Vocab();
    std::vector<float> logits, logProbs;
    // There is a single row that continues itself, so parents stays {0} and only tokens[0] changes
    // from step to step.
    std::vector<int> tokens{start}, parents{0};
    for (int step = 0; step < options.MaxTokens; ++step) {
        if (Stopped(options, result)) break;
        decoder.Step(tokens, parents, logits);
        ++result.Steps;
        LogSoftmax(logits.data(), vocab, logProbs);
        Constrain(logProbs.data(), vocab, step, options);
        int best = static_cast<int>(std::max_element(logProbs.begin(), logProbs.end()) - logProbs.begin());
        // The greedy score is the plain sum; LengthPenalty is applied only in Beams.
        result.Score += logProbs[best];
        result.Tokens.push_back(best);
        if (best == options.End) break;
        if (options.StopLoops && RepeatsAtEnd(result.Tokens)) {
            result.Looped = true;
            break;
        }
        tokens[0] = best;
    }
    return result;
}

struct Hypothesis {
    std::vector<int> tokens;
    float sum = 0;   // of the log probabilities
    float score = 0; // sum over length^penalty, once finished
};

SearchResult Beams(StepDecoder& decoder, int start, const SearchOptions& options) {
    SearchResult result;
    const int vocab = decoder.Vocab();
    const int beams = options.Beam;
    // Sums of log probabilities are not positive, so dividing by the length favours longer
    // hypotheses: with a penalty of 1, -4 over 4 tokens scores -1 and beats -3 over 2 tokens at
    // -1.5. The minimum length of 1 avoids a division by zero for an empty hypothesis.
    auto normalised = [&](float sum, std::size_t length) {
        return sum / std::pow(static_cast<float>(std::max<std::size_t>(length, 1)), options.LengthPenalty);
    };
    std::vector<Hypothesis> running{Hypothesis{}}; // one row until the first step branches
    std::vector<Hypothesis> finished;
    std::vector<int> tokens{start}, parents{0};
    std::vector<float> logits, logProbs;
    struct Candidate {
        float sum;
        int row, token;
    };
    std::vector<Candidate> candidates;
    for (int step = 0; step < options.MaxTokens && !running.empty(); ++step) {
        if (Stopped(options, result)) break;
        decoder.Step(tokens, parents, logits);
        ++result.Steps;
        candidates.clear();
        for (std::size_t row = 0; row < running.size(); ++row) {
            LogSoftmax(logits.data() + row * vocab, vocab, logProbs);
            Constrain(logProbs.data(), vocab, step, options);
            // Each row's best 2·beams tokens are enough to choose the next beams from.
            std::vector<int> order(vocab);
            std::iota(order.begin(), order.end(), 0);
            const int keep = std::min(vocab, 2 * beams);
            std::partial_sort(order.begin(), order.begin() + keep, order.end(),
                              [&](int a, int b) { return logProbs[a] > logProbs[b]; });
            for (int i = 0; i < keep; ++i) {
                // The order is descending, so everything after the first minus infinity is ruled
                // out too. A forced step therefore gives one candidate per row.
                if (logProbs[order[i]] == NegInf) break;
                candidates.push_back({running[row].sum + logProbs[order[i]], static_cast<int>(row), order[i]});
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a.sum > b.sum; });
        // Each row can offer the end token once, so with 4 beams at most 4 of the 8 candidates are
        // endings and 4 are left to carry on.
        if (candidates.size() > std::size_t(2 * beams)) candidates.resize(2 * beams);
        std::vector<Hypothesis> next;
        tokens.clear();
        parents.clear();
        for (std::size_t rank = 0; rank < candidates.size() && int(next.size()) < beams; ++rank) {
            auto& c = candidates[rank];
            Hypothesis h{running[c.row].tokens, c.sum, 0};
            h.tokens.push_back(c.token);
            if (c.token == options.End) {
                // An ending ranked below the beams would not have been kept as a hypothesis.
                if (rank < std::size_t(beams)) {
                    h.score = normalised(h.sum, h.tokens.size());
                    finished.push_back(std::move(h));
                }
                continue;
            }
            // A looping hypothesis is finished without an end token, and unlike an ending it is
            // taken at whatever rank the loop reaches.
            if (options.StopLoops && RepeatsAtEnd(h.tokens)) {
                h.score = normalised(h.sum, h.tokens.size());
                finished.push_back(std::move(h));
                result.Looped = true;
                continue;
            }
            // These three lists grow together: entry i of each describes row i of the next Step.
            // Filling one without the others would pair a hypothesis with another one's cache.
            tokens.push_back(c.token);
            parents.push_back(c.row);
            next.push_back(std::move(h));
        }
        running = std::move(next);
        // Done once enough hypotheses have finished and none running can still beat the
        // worst of them.
        if (int(finished.size()) >= beams) {
            std::sort(finished.begin(), finished.end(), [](auto& a, auto& b) { return a.score > b.score; });
            // Only the best are kept, in descending order, so back() is the score a running
            // hypothesis has to exceed. With nothing running, best stays minus infinity and the
            // search ends.
            finished.resize(beams);
            float best = NegInf;
            for (auto& h : running) best = std::max(best, normalised(h.sum, h.tokens.size()));
            if (best <= finished.back().score) break;
        }
    }
    for (auto& h : running) { // cut short (length, deadline): they compete as they are
        h.score = normalised(h.sum, h.tokens.size());
        finished.push_back(std::move(h));
    }
    if (!finished.empty()) {
        // The first of equal scores wins, so a finished hypothesis goes before one that was cut
        // short.
        auto best = std::max_element(finished.begin(), finished.end(), [](auto& a, auto& b) { return a.score < b.score; });
        result.Tokens = std::move(best->tokens);
        result.Score = best->score;
    }
    return result;
}

} // namespace

SearchResult Search(StepDecoder& decoder, int start, const SearchOptions& options) {
    // A Beam of zero or less is treated as greedy as well.
    return options.Beam <= 1 ? Greedy(decoder, start, options) : Beams(decoder, start, options);
}

// Compares the tail with itself shifted by one period, for periods of 1 to 16. For period 2, which
// needs 6 repeats, the last 10 tokens must each equal the one two places earlier, which covers 12
// tokens.
bool RepeatsAtEnd(const std::vector<int>& tokens) {
    const std::size_t n = tokens.size();
    for (std::size_t period = 1; period <= 16; ++period) {
        // A single token needs more repeats than a phrase before it counts as a loop.
        std::size_t needed = period == 1 ? 10 : period < 4 ? 6 : 4;
        // Skips this period instead of giving up, because the length needed doesn't grow steadily:
        // period 3 needs 18 tokens but period 4 only 16. The check also keeps the indices below
        // from running past the start.
        if (n < period * needed) continue;
        bool loop = true;
        for (std::size_t i = 0; i < period * (needed - 1) && loop; ++i) {
            loop = tokens[n - 1 - i] == tokens[n - 1 - i - period];
        }
        if (loop) return true;
    }
    return false;
}

} // namespace parlivo::platform::neural
