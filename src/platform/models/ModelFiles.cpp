/*
 * Holds the fixed tables of model file names and known models, and the name checks that run before
 * a name becomes a path or a URL. The tables are function-local statics handed out by reference,
 * so each is built on first use and stays valid for the rest of the program. FilesForRepo chooses
 * a table from the repository name alone, with no look at its content. ParseModelName cuts the
 * user's text at the '@' and passes the two pieces through ValidRevision and ValidRepoName, which
 * share the character test PlainChar.
 */
#include "platform/models/ModelFiles.h"

#include <algorithm>
#include <cctype>

namespace parlivo::platform::models {
namespace {
// Compares with ASCII ranges instead of calling isalnum, so the answer depends neither on the
// locale nor on whether char is signed; bytes of a UTF-8 sequence are refused.
bool PlainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}
bool AlNum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "--" is refused because the cache joins org and name with it: "a--b/c" would become the folder
// models--a--b--c, which ModelStore::List reads back as a/b--c.
bool ValidRepoPart(std::string_view part) {
    if (part.empty() || part.size() > 96 || !AlNum(part.front())) return false;
    if (!std::all_of(part.begin(), part.end(), PlainChar)) return false;
    if (part.find("--") != std::string_view::npos || part.find("..") != std::string_view::npos) return false;
    return part.back() != '.';
}
} // namespace

std::vector<std::string> ModelFileSet::All() const {
    std::vector<std::string> all = Required;
    all.insert(all.end(), Optional.begin(), Optional.end());
    return all;
}

const ModelFileSet& WhisperFiles() {
    static const ModelFileSet files{
        {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"},
        {"preprocessor_config.json", "vocab.json", "merges.txt", "added_tokens.json", "special_tokens_map.json",
         "normalizer.json"}};
    return files;
}

const ModelFileSet& TranslationFiles(const std::string& family) {
    static const ModelFileSet marian{{"config.json", "model.safetensors", "source.spm", "target.spm", "vocab.json"},
                                     {"generation_config.json", "tokenizer_config.json"}};
    static const ModelFileSet m2m{{"config.json", "model.safetensors", "sentencepiece.bpe.model", "vocab.json"},
                                  {"generation_config.json", "tokenizer_config.json", "added_tokens.json",
                                   "special_tokens_map.json"}};
    static const ModelFileSet t5{{"config.json", "model.safetensors", "spiece.model"},
                                 {"generation_config.json", "tokenizer_config.json"}};
    // Any family other than these two, an unknown one included, gets the marian list.
    if (family == "m2m_100") return m2m;
    if (family == "t5") return t5;
    return marian;
}

const std::vector<KnownModel>& KnownWhisperModels() {
    static const std::vector<KnownModel> models{
        {"tiny", "openai/whisper-tiny", 155151741},
        {"base", "openai/whisper-base", 294494065},
        {"small", "openai/whisper-small", 971085254},
    };
    return models;
}

const ModelFileSet& ChatModelFiles() {
    static const ModelFileSet files{{"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"},
                                    {"generation_config.json", "special_tokens_map.json"}};
    return files;
}

const std::vector<KnownModel>& KnownChatModels() {
    static const std::vector<KnownModel> models{
        {"smollm2-135m", "HuggingFaceTB/SmolLM2-135M-Instruct", 271170520},
        {"smollm2-360m", "HuggingFaceTB/SmolLM2-360M-Instruct", 725784865},
        {"smollm2-1.7b", "HuggingFaceTB/SmolLM2-1.7B-Instruct", 3424887967},
    };
    return models;
}

const ModelFileSet& FilesForRepo(std::string_view repo) {
    // The exact, case-sensitive match against the known models comes first; only then is the name
    // guessed from its lower-cased text.
    for (const auto& known : KnownChatModels()) {
        if (repo == known.Repo) return ChatModelFiles();
    }
    std::string lower(repo);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "whisper" is tested before the chat families, so a name holding both, such as
    // "org/whisper-llama", takes the Whisper files.
    if (lower.find("whisper") != std::string::npos) return WhisperFiles();
    for (const char* family : {"smollm", "qwen", "llama", "-instruct"}) {
        if (lower.find(family) != std::string::npos) return ChatModelFiles();
    }
    return WhisperFiles();
}

bool ValidRepoName(std::string_view repo) {
    // Cuts at the first '/'. A second one stays in the right-hand part, where PlainChar refuses
    // it, so "a/b/c" fails.
    auto slash = repo.find('/');
    if (slash == std::string_view::npos) return false;
    return ValidRepoPart(repo.substr(0, slash)) && ValidRepoPart(repo.substr(slash + 1));
}

bool ValidFileName(std::string_view file) {
    if (file.empty() || file.size() > 1000) return false;
    std::size_t start = 0;
    // The "<=" gives a trailing slash its own turn: for "a/" start becomes 2, equal to the size,
    // and the empty last part is refused. For "a" start also becomes 2, past the size of 1, and
    // the loop ends.
    while (start <= file.size()) {
        auto slash = file.find('/', start);
        if (slash == std::string_view::npos) slash = file.size();
        auto part = file.substr(start, slash - start);
        if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return PlainChar(c) || c == '+'; })) return false;
        start = slash + 1;
    }
    return true;
}

bool IsCommitHash(std::string_view revision) {
    // Upper-case digits are refused; such a text counts as a branch or tag name instead.
    return revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool ValidRevision(std::string_view revision) {
    if (revision.empty() || revision.size() > 200 || revision.front() == '/' || revision.back() == '/') return false;
    if (revision.find("..") != std::string_view::npos || revision.find("//") != std::string_view::npos) return false;
    return std::all_of(revision.begin(), revision.end(), [](char c) { return PlainChar(c) || c == '/'; }) &&
           revision.front() != '.' && revision.front() != '-';
}

Result<ModelName> ParseModelName(std::string_view text) {
    auto fail = [](std::string why) { return Error{ErrorKind::Invalid, std::move(why)}; };
    ModelName name;
    std::string_view repo = text;
    if (auto at = text.find('@'); at != std::string_view::npos) {
        repo = text.substr(0, at);
        // Everything after the first '@' is the revision, so a second '@' is refused by
        // ValidRevision. "base@" is an error too, as an empty revision does not fall back to
        // "main".
        name.Revision = std::string(text.substr(at + 1));
        if (!ValidRevision(name.Revision)) return fail("\"" + std::string(text) + "\": the revision after @ is not a branch, tag or commit");
    }
    // "base@v1" arrives here as "base" and becomes openai/whisper-base with revision v1. The short
    // names hold no '/', so they cannot be mistaken for an org/name.
    if (repo == "tiny" || repo == "base" || repo == "small") {
        name.Repo = "openai/whisper-" + std::string(repo);
    } else if (ValidRepoName(repo)) {
        name.Repo = std::string(repo);
    } else {
        return fail("\"" + std::string(text) + "\" is not a model name (org/name[@revision], or tiny, base, small)");
    }
    return name;
}

} // namespace parlivo::platform::models
