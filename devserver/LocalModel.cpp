/*
 * Connects the chat service to a neural model loaded from a local folder. One function returns a
 * fetcher that obtains the model's files and gives back their folder; the other returns a loader
 * that turns such a folder into a generator. The generator translates the service's messages and
 * options into the model's own types, and the loader passes it through the assistant prompts
 * before returning it.
 */
#include "ChatService.h"

#include "AssistantPrompts.h"

#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/neural/ChatModel.h"
#include "platform/neural/Kernels.h"

namespace parlivo::devserver {
namespace {

namespace neural = platform::neural;

std::vector<neural::ChatMessage> ToModel(const std::vector<ChatTurn>& messages) {
    std::vector<neural::ChatMessage> out;
    out.reserve(messages.size());
    for (auto& m : messages) out.push_back({m.role, m.content});
    return out;
}

// Owns the model for its whole life. Counting and generating convert the messages in the same way,
// so a count refers to the very turns that Generate would be given.
class ModelGenerator final : public ChatGenerator {
public:
    ModelGenerator(std::unique_ptr<neural::ChatModel> model, std::string name) : _model(std::move(model)), _name(std::move(name)) {}
    const std::string& Name() const override { return _name; }
    int ContextLength() const override { return _model->ContextLength(); }
    int CountTokens(const std::vector<ChatTurn>& messages) const override { return _model->CountTokens(ToModel(messages)); }
    Generated Generate(const std::vector<ChatTurn>& messages, const GenerateOptions& options,
                       const std::function<void(const std::string&)>& onText) const override {
        neural::ChatOptions o;
        o.MaxTokens = options.maxTokens;
        o.Temperature = options.temperature;
        o.TopP = options.topP;
        o.Seed = options.seed;
        o.Deadline = options.deadline;
        o.Cancel = options.cancel;
        auto r = _model->Generate(ToModel(messages), o, onText);
        return {std::move(r.Text), r.PromptTokens, r.CompletionTokens, std::move(r.FinishReason)};
    }

private:
    std::unique_ptr<neural::ChatModel> _model;
    std::string _name;
};

} // namespace

LocalChatModel::Fetcher ModelStoreFetcher() {
    return [](const std::string& model, const std::function<void(double)>& progress, const std::atomic<bool>& cancel,
              std::string* error) -> std::optional<std::filesystem::path> {
        auto name = platform::models::ParseModelName(model);
        if (!name) {
            if (error) *error = name.error().text;
            return std::nullopt;
        }
        platform::models::ModelStore store;
        const auto& files = platform::models::ChatModelFiles();
        auto result = store.Fetch(name->Repo, files.Required, files.Optional, name->Revision,
                                  [&](const platform::models::FetchProgress& p) {
                                      // Without a known total there is no fraction to report, and
                                      // the test also avoids a division by zero. Done 30 of Total
                                      // 120 reports 0.25.
                                      if (progress && p.Total > 0) progress(double(p.Done) / double(p.Total));
                                  },
                                  &cancel);
        if (!result.Ok()) {
            // The caller may pass no error string. If it does pass one, it gets the store's
            // message or, when that is empty, the name of the error.
            if (error) *error = result.Message.empty() ? std::string(platform::models::FetchErrorName(result.Error)) : result.Message;
            return std::nullopt;
        }
        return result.Folder;
    };
}

LocalChatModel::Loader NeuralChatLoader() {
    return [](const std::filesystem::path& folder, int threads, std::string* error) -> std::shared_ptr<const ChatGenerator> {
        // One generation runs at a time: its kernels get every thread the pool is given.
        neural::SetThreads(threads);
        auto model = neural::ChatModel::Load(folder, error);
        if (!model) return nullptr;
        // Copied out first, because the move on the next line leaves model empty.
        std::string name = model->Name();
        return AssistantPromptsFor(std::make_shared<ModelGenerator>(std::move(model), std::move(name)));
    };
}

} // namespace parlivo::devserver
