#pragma once
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

// Decoding of encoder-decoder models shared by the model families: greedy and beam search
// over a decoder that takes one token per hypothesis and step.
namespace parlivo::platform::neural {

// A decoder with a cache per hypothesis. The search calls Step once per generated token.
class StepDecoder {
public:
    virtual ~StepDecoder() = default;
    virtual int Vocab() const = 0;
    // Feeds tokens[i] to row i, whose history is that of row parents[i] of the previous
    // step (the search drops, keeps and duplicates hypotheses, and the caches follow), and
    // writes the next-token logits [rows, Vocab] into logits.
    virtual void Step(const std::vector<int>& tokens, const std::vector<int>& parents, std::vector<float>& logits) = 0;
};

// A decoder layer's self-attention keys and values, one sequence per hypothesis, kept in
// step with the search: Follow moves them to the rows the search kept.
struct HypothesisCache {
    std::vector<std::vector<float>> K, V; // per row, [position, width]
    void Follow(const std::vector<int>& parents) {
        std::vector<std::vector<float>> k(parents.size()), v(parents.size());
        for (std::size_t r = 0; r < parents.size(); ++r) {
            if (parents[r] < static_cast<int>(K.size())) {
                k[r] = K[parents[r]];
                v[r] = V[parents[r]];
            }
        }
        K = std::move(k);
        V = std::move(v);
    }
    // Appends row r's key and value of width floats from k and v (rows of that width).
    void Append(std::size_t r, const float* k, const float* v, int width) {
        K[r].insert(K[r].end(), k + r * width, k + (r + 1) * width);
        V[r].insert(V[r].end(), v + r * width, v + (r + 1) * width);
    }
};

struct SearchOptions {
    int Beam = 1;
    int MaxTokens = 64;       // generated tokens at most, the end token included
    float LengthPenalty = 1;  // finished hypotheses score sum(log p) / length^LengthPenalty
    int End = -1;             // the end-of-sequence token
    std::vector<int> Banned;  // never generated (the padding token)
    std::vector<int> Forced;  // the first tokens, whatever the scores (a target-language token)
    bool EndAtLimit = true;   // the last allowed step may only end the sequence
    bool Renormalize = false; // scores are log-probabilities again after the rules above
    bool StopLoops = true;    // a hypothesis caught in a loop ends there (RepeatsAtEnd)
    std::optional<std::chrono::steady_clock::time_point> Deadline;
    const std::atomic<bool>* Cancel = nullptr;
};

struct SearchResult {
    std::vector<int> Tokens; // generated, the end token included when it was produced
    float Score = 0;
    bool Cancelled = false, TimedOut = false;
    bool Looped = false;     // cut where it fell into a loop
    int Steps = 0;
};

// Greedy decoding when options.Beam is 1, beam search otherwise. start is the decoder's
// first token.
SearchResult Search(StepDecoder& decoder, int start, const SearchOptions& options);

// The tail of a sequence repeats itself: one token many times, or a short run of tokens
// over and over. Decoding that has fallen into such a loop never ends on its own.
bool RepeatsAtEnd(const std::vector<int>& tokens);

} // namespace parlivo::platform::neural
