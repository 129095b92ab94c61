/*
 * Answers a chat without a model: Summarise turns the messages into one text, and Generate hands
 * that text out line by line until it ends, is cancelled, runs out of time or would pass its token
 * budget. Prompt and answer are measured with the same byte estimate, so a caller can add the two
 * and compare them with the context length.
 */
#include "ChatGenerator.h"

namespace parlivo::devserver {
namespace {

// The extra 1 counts a partial group of four and keeps the result above zero: 10 bytes give 3, and
// 0 bytes give 1.
int EstimateTokens(std::size_t bytes) { return static_cast<int>(bytes / 4 + 1); }

class ExtractiveGenerator final : public ChatGenerator {
public:
    const std::string& Name() const override { return _name; }
    // About 130 kB of transcript (two hours of talk) in one pass.
    int ContextLength() const override { return 32768; }
    int CountTokens(const std::vector<ChatTurn>& messages) const override {
        std::size_t bytes = 0;
        for (auto& m : messages) bytes += m.role.size() + m.content.size() + 4;
        return EstimateTokens(bytes);
    }
    Generated Generate(const std::vector<ChatTurn>& messages, const GenerateOptions& options,
                       const std::function<void(const std::string&)>& onText) const override {
        Generated out;
        out.promptTokens = CountTokens(messages);
        out.finishReason = "stop";
        auto summary = Summarise(messages);
        // Handed over a line at a time, as a model's answer forms.
        std::size_t at = 0;
        const std::string& text = summary.content;
        while (at < text.size()) {
            if (options.cancel && options.cancel->load()) {
                out.finishReason = "cancelled";
                break;
            }
            if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline) {
                out.finishReason = "timeout";
                break;
            }
            std::size_t nl = text.find('\n', at);
            std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
            // The estimate covers the whole answer including this line, so the text always ends on
            // a line boundary; a first line over the budget leaves it empty.
            if (EstimateTokens(out.text.size() + (end - at)) > options.maxTokens) {
                out.finishReason = "length";
                break;
            }
            std::string piece = text.substr(at, end - at);
            out.text += piece;
            if (onText) onText(piece);
            at = end;
        }
        out.completionTokens = out.text.empty() ? 0 : EstimateTokens(out.text.size());
        return out;
    }

private:
    std::string _name = ExtractiveName;
};

} // namespace

std::unique_ptr<ChatGenerator> MakeExtractiveGenerator() { return std::make_unique<ExtractiveGenerator>(); }

} // namespace parlivo::devserver
