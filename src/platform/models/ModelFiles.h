#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace parlivo::platform::models {

// The files a model of one kind needs from its repository: Required ones must all be
// there; Optional ones are fetched when the hub has them (a 404 is not a failure).
struct ModelFileSet {
    std::vector<std::string> Required;
    std::vector<std::string> Optional;
    // Required and Optional together, in that order.
    std::vector<std::string> All() const;
};

// A Whisper model in the transformers layout (safetensors weights).
const ModelFileSet& WhisperFiles();

// A translation model of a family ("marian", "m2m_100", "t5") in the transformers layout.
const ModelFileSet& TranslationFiles(const std::string& family);

// The Whisper sizes a user chooses from, with what a pull of WhisperFiles() downloads (all
// files, measured at the hub's main revision of January 2027; Probe asks the hub itself).
struct KnownModel {
    const char* ShortName;
    const char* Repo;
    std::uint64_t Bytes;
};
const std::vector<KnownModel>& KnownWhisperModels();

// The user default Whisper model of a new profile.
inline constexpr const char* DefaultWhisperModel = "openai/whisper-base";

// A chat model (Llama or Qwen2 family) in the transformers layout: the weights, the
// tokenizer and its config (which names the chat format).
const ModelFileSet& ChatModelFiles();

// The chat models measured here, with what a pull of ChatModelFiles() downloads (main
// revision of January 2027). SmolLM2-135M is the tests' model.
const std::vector<KnownModel>& KnownChatModels();

// The chat model the devserver answers with by default: SmolLM2-360M-Instruct (Apache-2.0)
// generates about three times as fast as the 1.7B on two threads, fast enough for a summary
// of a ten-minute meeting, where 135M's summaries repeat themselves. (Qwen2.5-0.5B-Instruct
// is not served by the hub this was measured against.)
inline constexpr const char* DefaultChatModel = "HuggingFaceTB/SmolLM2-360M-Instruct";
// The smallest chat model, for tests.
inline constexpr const char* TestChatModel = "HuggingFaceTB/SmolLM2-135M-Instruct";

// The files to fetch for a repository: a known chat model, or a name of a chat family
// (SmolLM, Qwen, Llama, "-Instruct"), takes ChatModelFiles(); anything else WhisperFiles().
const ModelFileSet& FilesForRepo(std::string_view repo);

// A model named by the user: "org/name", "org/name@revision", or a short name "tiny", "base",
// "small" (optionally with "@revision") for openai/whisper-*.
struct ModelName {
    std::string Repo;
    std::string Revision = "main";
};
// An Invalid error with a one-line reason when the name is not one of those forms.
Result<ModelName> ParseModelName(std::string_view text);

// Checks for names before they become paths and URLs.
// A repository: "org/name", each part of letters, digits, '.', '_' and '-', starting with a
// letter or digit, at most 96 characters, no "--" or "..".
bool ValidRepoName(std::string_view repo);
// A file inside a repository: a relative path of such parts separated by '/', no "." or ".."
// part, no empty part.
bool ValidFileName(std::string_view file);
// A revision: a branch or tag name (letters, digits, '.', '_', '-', '/'; no "..") or a commit hash.
bool ValidRevision(std::string_view revision);
// A 40-hex commit hash.
bool IsCommitHash(std::string_view revision);

} // namespace parlivo::platform::models
