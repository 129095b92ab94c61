#include "ChatService.h"

#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"

namespace parlivo::devserver {

namespace {
// A chat model in the transformers layout: its weights, its configuration, and the
// tokenizer with its chat format's special tokens.
const platform::models::ModelFileSet& ChatFiles() {
    static const platform::models::ModelFileSet files{
        {"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"},
        {"generation_config.json", "special_tokens_map.json"}};
    return files;
}
} // namespace

LocalChatModel::Fetcher ModelStoreFetcher() {
    return [](const std::string& model, const std::function<void(double)>& progress, const std::atomic<bool>& cancel,
              std::string* error) -> std::optional<std::filesystem::path> {
        auto name = platform::models::ParseModelName(model, error);
        if (!name) return std::nullopt;
        platform::models::ModelStore store;
        const auto& files = ChatFiles();
        auto result = store.Fetch(name->Repo, files.Required, files.Optional, name->Revision,
                                  [&](const platform::models::FetchProgress& p) {
                                      if (progress && p.Total > 0) progress(double(p.Done) / double(p.Total));
                                  },
                                  &cancel);
        if (!result.Ok()) {
            if (error) *error = result.Message.empty() ? std::string(platform::models::FetchErrorName(result.Error)) : result.Message;
            return std::nullopt;
        }
        return result.Folder;
    };
}

LocalChatModel::Loader NeuralChatLoader() { return {}; }

} // namespace parlivo::devserver
