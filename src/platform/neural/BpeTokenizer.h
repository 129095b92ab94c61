#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace parlivo::platform::neural {

// A byte-level BPE vocabulary read from a model's tokenizer.json (the GPT-2 family's
// scheme: every byte has a printable stand-in character, tokens are strings of them).
// Decoding turns ids back into UTF-8; added tokens (specials, timestamps) keep their text.
class BpeTokenizer {
public:
    static std::unique_ptr<BpeTokenizer> Load(const std::filesystem::path& tokenizerJson, std::string* error);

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

private:
    std::vector<std::string> _tokens;       // by id
    std::vector<bool> _special;             // by id
    std::vector<bool> _added;               // by id: text kept as written
    std::unordered_map<std::string, int> _ids;
    std::unordered_map<std::uint32_t, std::uint8_t> _byteOf; // stand-in code point → byte
};

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string SanitizeUtf8(const std::string& bytes);

} // namespace parlivo::platform::neural
