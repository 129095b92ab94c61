#include "platform/neural/BpeTokenizer.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace parlivo::platform::neural {
namespace {

// Decodes one UTF-8 code point at text[i], advancing i; false when malformed.
bool NextCodePoint(const std::string& text, std::size_t& i, std::uint32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    int extra;
    if (c < 0x80) {
        cp = c;
        extra = 0;
    } else if ((c & 0xe0) == 0xc0) {
        cp = c & 0x1f;
        extra = 1;
    } else if ((c & 0xf0) == 0xe0) {
        cp = c & 0x0f;
        extra = 2;
    } else if ((c & 0xf8) == 0xf0) {
        cp = c & 0x07;
        extra = 3;
    } else {
        return false;
    }
    if (i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return false;
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
    return true;
}

// The GPT-2 byte stand-ins: printable Latin-1 bytes stand for themselves, the other 68
// bytes take the code points from U+0100 on, in byte order.
std::unordered_map<std::uint32_t, std::uint8_t> ByteStandIns() {
    std::unordered_map<std::uint32_t, std::uint8_t> map;
    std::uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        bool printable = (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
        map[printable ? std::uint32_t(b) : next++] = static_cast<std::uint8_t>(b);
    }
    return map;
}

} // namespace

std::string SanitizeUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t start = i;
        std::uint32_t cp;
        if (NextCodePoint(bytes, i, cp)) {
            out.append(bytes, start, i - start);
        } else {
            out += "\xEF\xBF\xBD";
            i = start + 1;
        }
    }
    return out;
}

std::unique_ptr<BpeTokenizer> BpeTokenizer::Load(const std::filesystem::path& path, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<BpeTokenizer> {
        if (error) *error = path.filename().string() + ": " + why;
        return nullptr;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open");
    nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return fail("not JSON");
    auto model = json.find("model");
    if (model == json.end() || !model->is_object() || !model->contains("type") || (*model)["type"] != "BPE") {
        return fail("not a BPE tokenizer");
    }
    auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) return fail("no vocabulary");

    auto tokenizer = std::unique_ptr<BpeTokenizer>(new BpeTokenizer);
    auto place = [&](int id, const std::string& text, bool special, bool added) {
        if (id < 0 || id > 10'000'000) return false;
        if (std::size_t(id) >= tokenizer->_tokens.size()) {
            tokenizer->_tokens.resize(id + 1);
            tokenizer->_special.resize(id + 1, false);
            tokenizer->_added.resize(id + 1, false);
        }
        tokenizer->_tokens[id] = text;
        tokenizer->_special[id] = special;
        tokenizer->_added[id] = added;
        tokenizer->_ids[text] = id;
        return true;
    };
    for (auto& [text, id] : vocab->items()) {
        if (!id.is_number_integer() || !place(id.get<int>(), text, false, false)) return fail("bad id for " + text);
    }
    if (auto added = json.find("added_tokens"); added != json.end() && added->is_array()) {
        for (auto& token : *added) {
            if (!token.is_object() || !token.contains("id") || !token.contains("content") || !token["id"].is_number_integer() ||
                !token["content"].is_string()) {
                return fail("malformed added token");
            }
            bool special = token.contains("special") && token["special"].is_boolean() && token["special"].get<bool>();
            if (!place(token["id"].get<int>(), token["content"].get<std::string>(), special, true)) {
                return fail("bad id for an added token");
            }
        }
    }
    tokenizer->_byteOf = ByteStandIns();
    return tokenizer;
}

std::optional<int> BpeTokenizer::Id(const std::string& token) const {
    auto it = _ids.find(token);
    if (it == _ids.end()) return std::nullopt;
    return it->second;
}

const std::string& BpeTokenizer::Token(int id) const {
    static const std::string none;
    return id >= 0 && std::size_t(id) < _tokens.size() ? _tokens[id] : none;
}

bool BpeTokenizer::IsSpecial(int id) const { return id >= 0 && std::size_t(id) < _special.size() && _special[id]; }

std::string BpeTokenizer::DecodeBytes(const std::vector<int>& ids, bool skipSpecial) const {
    std::string out;
    for (int id : ids) {
        if (id < 0 || std::size_t(id) >= _tokens.size()) continue;
        if (_special[id] && skipSpecial) continue;
        const std::string& text = _tokens[id];
        if (_added[id]) {
            out += text;
            continue;
        }
        std::size_t i = 0;
        while (i < text.size()) {
            std::uint32_t cp;
            std::size_t start = i;
            if (!NextCodePoint(text, i, cp)) {
                i = start + 1;
                continue;
            }
            auto b = _byteOf.find(cp);
            if (b != _byteOf.end()) out += static_cast<char>(b->second);
        }
    }
    return out;
}

std::string BpeTokenizer::Decode(const std::vector<int>& ids, bool skipSpecial) const {
    return SanitizeUtf8(DecodeBytes(ids, skipSpecial));
}

} // namespace parlivo::platform::neural
