/*
 * Picks the translation engine for a model folder by the model_type in its config.json, passes
 * that engine's result or error on as the common base type, and adds two small helpers for locales
 * and output length.
 */
#include "platform/neural/TranslationModel.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/neural/Checkpoint.h"
#include "platform/neural/MarianModel.h"
#include "platform/neural/T5Model.h"

namespace parlivo::platform::neural {

// Without a hyphen, find gives npos and the whole string is kept.
std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }

int DefaultMaxTokens(int inputTokens, int modelLimit) {
    // With 20 input tokens and a limit of 512 this is min(512, 70) = 70; the outer max leaves room
    // for one token.
    return std::max(1, std::min(modelLimit, 3 * inputTokens + 10));
}

// The family of a folder's model, from its config.json.
Result<std::unique_ptr<TranslationModel>> TranslationModel::Load(const std::filesystem::path& folder) {
    auto config = ReadJson(folder / "config.json");
    if (!config) return config.error();
    const std::string type = config->value("model_type", "");
    auto generic = [](auto loaded) -> Result<std::unique_ptr<TranslationModel>> {
        if (!loaded) return loaded.error();
        return std::unique_ptr<TranslationModel>(*std::move(loaded));
    };
    if (type == "t5") return generic(T5Model::Load(folder));
    if (type == "marian" || type == "m2m_100") return generic(MarianModel::Load(folder, type));
    return Error{ErrorKind::Invalid, "config.json: model type \"" + type + "\" is not a translation model this engine runs"};
}

} // namespace parlivo::platform::neural
