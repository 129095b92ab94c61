#include "platform/neural/TranslationModel.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/neural/Checkpoint.h"
#include "platform/neural/MarianModel.h"
#include "platform/neural/T5Model.h"

namespace parlivo::platform::neural {

std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }

int DefaultMaxTokens(int inputTokens, int modelLimit) {
    return std::max(1, std::min(modelLimit, 3 * inputTokens + 10));
}

// The family of a folder's model, from its config.json.
std::unique_ptr<TranslationModel> TranslationModel::Load(const std::filesystem::path& folder, std::string* error) {
    nlohmann::json config;
    if (!ReadJson(folder / "config.json", config, error)) return nullptr;
    const std::string type = config.value("model_type", "");
    if (type == "t5") return T5Model::Load(folder, error);
    if (type == "marian" || type == "m2m_100") return MarianModel::Load(folder, type, error);
    if (error) *error = "config.json: model type \"" + type + "\" is not a translation model this engine runs";
    return nullptr;
}

} // namespace parlivo::platform::neural
