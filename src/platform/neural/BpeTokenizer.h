#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Result.h"

namespace parlivo::platform::text {
class Regex;
}

namespace parlivo::platform::neural {

// A byte-level BPE vocabulary read from a model's tokenizer.json (the GPT-2 family's
// scheme: every byte has a printable stand-in character, tokens are strings of them).
// Decoding turns ids back into UTF-8; added tokens (specials, timestamps) keep their text.
// Encoding follows the file's pre_tokenizer (ByteLevel with the GPT-2 split, Digits, Split
// by a pattern, in a Sequence) and its merges, as the model was trained to read text.
class BpeTokenizer {
public:
    // NotFound when the file cannot be opened, Invalid when it is not such a vocabulary.
    static Result<std::unique_ptr<BpeTokenizer>> Load(const std::filesystem::path& tokenizerJson);

    std::size_t Size() const { return _tokens.size(); }
    // The id of a token's text ("<|en|>", "Ġthe"), if the vocabulary has it.
    std::optional<int> Id(const std::string& token) const;
    const std::string& Token(int id) const;
    bool IsSpecial(int id) const;

    // The UTF-8 text of ids; special tokens are left out when skipSpecial. Bytes that do
    // not form whole characters (a token boundary inside a character) come out as U+FFFD.
    std::string Decode(const std::vector<int>& ids, bool skipSpecial = true) const;
    // The raw bytes of ids (no replacement of partial characters), for streaming decoders.
    std::string DecodeBytes(const std::vector<int>& ids, bool skipSpecial = true) const;

    // Whether Encode can run: the file's pre-tokenizer and normalizer are ones this class
    // knows (EncodeError says which one is not). Decoding never needs them.
    bool CanEncode() const { return _encodeError.empty(); }
    const std::string& EncodeError() const { return _encodeError; }
    // The ids of UTF-8 text. Added tokens are matched in the text before it is split; with
    // parseSpecial false, special ones ("<|im_end|>") are read as plain text, so that text
    // from a user cannot end a message. Malformed UTF-8 is read as U+FFFD. Thread-safe.
    std::vector<int> Encode(std::string_view text, bool parseSpecial = true) const;

    ~BpeTokenizer();

private:
    struct PreStep;
    BpeTokenizer();
    bool LoadEncoder(const void* json, std::string* error);
    // The pieces of text between added tokens, split as the pre-tokenizer says.
    void PreTokenize(const std::string& text, std::vector<std::string>& pieces) const;
    void EncodePiece(const std::string& piece, std::vector<int>& out) const;

    std::vector<std::string> _tokens;       // by id
    std::vector<bool> _special;             // by id
    std::vector<bool> _added;               // by id: text kept as written
    std::unordered_map<std::string, int> _ids;
    std::unordered_map<std::uint32_t, std::uint8_t> _byteOf; // stand-in code point → byte
    std::string _standIn[256];                               // byte → its stand-in, UTF-8

    // Encoding.
    std::string _encodeError;
    std::vector<PreStep> _preSteps;
    std::unordered_map<std::uint64_t, std::pair<int, int>> _merges; // (left id, right id) → (rank, merged id)
    bool _ignoreMerges = false;  // a piece that is a whole vocabulary token is taken as it is
    std::vector<int> _addedIds;  // added tokens, longest text first, for matching in text
};

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string SanitizeUtf8(const std::string& bytes);

} // namespace parlivo::platform::neural
