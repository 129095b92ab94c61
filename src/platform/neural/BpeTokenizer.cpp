#include "platform/neural/BpeTokenizer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/text/Regex.h"

namespace parlivo::platform::neural {
namespace {

// Decodes one UTF-8 code point at text[i], advancing i; false when malformed.
bool NextCodePoint(const std::string& text, std::size_t& i, std::uint32_t& cp) {
    // On failure i stays where it was and cp may hold a partial value, so callers use cp only
    // after true and move on by themselves. The caller makes sure that i is inside the text.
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
    // The index i + extra is that of the last byte needed, so a sequence cut off by the end of the
    // text is malformed.
    if (i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return false;
        // Each continuation byte adds six bits: C3 A9 starts as 3, and 3 * 64 + 41 gives 233,
        // which is U+00E9.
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
        // The counter moves only for bytes without a printable form, so the mapping is one to one
        // and can be reversed. Bytes 0 to 32 are the first 33 of them, which puts the space, byte
        // 32, at 256 + 32 = U+0120.
        map[printable ? std::uint32_t(b) : next++] = static_cast<std::uint8_t>(b);
    }
    return map;
}

// The split of GPT-2's ByteLevel pre-tokenizer: contractions, letters, digits and other
// runs each with at most one leading space, and whitespace that keeps its last space for
// the word after it.
constexpr const char* Gpt2Split = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Splits text into the matches of pattern and the runs between them (the tokenizers
// library's "Isolated" behaviour), appending the non-empty pieces.
void SplitIsolated(const text::Regex& pattern, const std::string& text, std::vector<std::string>& out) {
    // Marks the end of the last match. The pieces joined together give the text again: the pattern
    // \p{N} cuts "a12b" into "a", "1", "2" and "b".
    std::size_t at = 0;
    for (const auto& m : pattern.Matches(text)) {
        // An empty match would add an empty piece, and PreTokenize reads the first character of
        // its pieces.
        if (m.Length == 0) continue;
        if (m.Index > at) out.push_back(text.substr(at, m.Index - at));
        out.push_back(m.Value);
        at = m.Index + m.Length;
    }
    if (at < text.size()) out.push_back(text.substr(at));
}

} // namespace

// One stage of cutting text into pieces. The kind matters only for the prefix space; the cutting
// itself depends on Pattern alone, so a digit splitter is stored as a Split.
struct BpeTokenizer::PreStep {
    enum class Kind { ByteLevel, Split };
    Kind Type = Kind::Split;
    bool AddPrefixSpace = false;
    std::shared_ptr<const text::Regex> Pattern; // null: ByteLevel without its split
};

// Constructor and destructor are defined here, after PreStep, because destroying the stored steps
// needs the complete type.
BpeTokenizer::BpeTokenizer() = default;
BpeTokenizer::~BpeTokenizer() = default;

// Copies well-formed characters unchanged and puts U+FFFD in place of each byte at which none can
// be read. It moves on one byte at a time, so a three-byte character cut after E2 82 becomes two
// replacement characters, and a good character right after a bad byte is kept.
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

Result<std::unique_ptr<BpeTokenizer>> BpeTokenizer::Load(const std::filesystem::path& path) {
    auto fail = [&](std::string why, ErrorKind kind = ErrorKind::Invalid) {
        return Error{kind, path.filename().string() + ": " + why};
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open", ErrorKind::NotFound);
    // Parsing with exceptions turned off returns a discarded value on a syntax error, which the
    // next line tests.
    nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return fail("not JSON");
    auto model = json.find("model");
    if (model == json.end() || !model->is_object() || !model->contains("type") || (*model)["type"] != "BPE") {
        return fail("not a BPE tokenizer");
    }
    auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) return fail("no vocabulary");

    auto tokenizer = std::unique_ptr<BpeTokenizer>(new BpeTokenizer);
    // Stores one token and grows the three tables together, so a bounds check against one of them
    // holds for the others. Ids missing from the file remain as empty, ordinary tokens. The upper
    // limit stops a wrong id from forcing a huge allocation.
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
    // Added tokens are placed after the vocabulary, so one that is listed in both ends up with the
    // added flag and its own special flag.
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
    for (auto& [cp, byte] : tokenizer->_byteOf) {
        std::string& utf8 = tokenizer->_standIn[byte];
        if (cp < 0x80) {
            utf8 = std::string(1, static_cast<char>(cp));
        } else { // the stand-ins are below U+0800: two bytes
            utf8 = {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
        }
    }
    std::string why;
    // Must come after the tables are filled, since merges are checked against the vocabulary. A
    // failure here is recorded, not returned, so Load still succeeds for a tokenizer that can only
    // decode.
    if (!tokenizer->LoadEncoder(&json, &why)) tokenizer->_encodeError = path.filename().string() + ": " + why;
    return tokenizer;
}

// Reads what encoding needs: the steps that split text, the merges and the search order of added
// tokens. The document must point to an nlohmann::json object, as the cast back is not checked. On
// failure the steps and merges read so far are dropped, so no half-built encoder remains.
bool BpeTokenizer::LoadEncoder(const void* document, std::string* error) {
    const auto& json = *static_cast<const nlohmann::json*>(document);
    auto fail = [&](std::string why) {
        *error = std::move(why);
        _preSteps.clear();
        _merges.clear();
        return false;
    };
    // A normalizer would change the text before it is split; none of the byte-level
    // families this reads has one, except Qwen2's NFC, which leaves composed text as it is:
    // text is taken as composed (what keyboards and recognisers write).
    if (auto n = json.find("normalizer"); n != json.end() && !n->is_null()) {
        if (!n->is_object() || n->value("type", "") != "NFC") return fail("normalizer " + n->dump() + " is not supported");
    }
    bool byteLevel = false;
    // Calls itself for a Sequence, so nested steps end up in one flat list in the order they run.
    // One unsupported step fails the whole list, because leaving it out would split text
    // differently and yield other ids.
    std::function<bool(const nlohmann::json&)> step = [&](const nlohmann::json& pre) {
        std::string type = pre.is_object() ? pre.value("type", "") : "";
        if (type == "Sequence" && pre.contains("pretokenizers") && pre["pretokenizers"].is_array()) {
            for (auto& inner : pre["pretokenizers"]) {
                if (!step(inner)) return false;
            }
            return true;
        }
        PreStep s;
        try {
            if (type == "ByteLevel") {
                byteLevel = true;
                s.Type = PreStep::Kind::ByteLevel;
                s.AddPrefixSpace = pre.value("add_prefix_space", false);
                // Without use_regex the pattern stays null, and PreTokenize passes the piece on
                // whole.
                if (pre.value("use_regex", true)) s.Pattern = std::make_shared<text::Regex>(Gpt2Split);
            } else if (type == "Digits") {
                s.Pattern = std::make_shared<text::Regex>(pre.value("individual_digits", false) ? "\\p{N}" : "\\p{N}+");
            } else if (type == "Split" && pre.value("behavior", "") == "Isolated" && !pre.value("invert", false) &&
                       pre.contains("pattern") && pre["pattern"].is_object()) {
                const auto& pattern = pre["pattern"];
                if (pattern.contains("Regex") && pattern["Regex"].is_string()) {
                    s.Pattern = std::make_shared<text::Regex>(pattern["Regex"].get<std::string>());
                } else if (pattern.contains("String") && pattern["String"].is_string()) {
                    std::string literal;
                    for (char c : pattern["String"].get<std::string>()) {
                        if (!std::isalnum(static_cast<unsigned char>(c))) literal += '\\';
                        literal += c;
                    }
                    s.Pattern = std::make_shared<text::Regex>(literal);
                } else {
                    return false;
                }
            } else {
                return false;
            }
        } catch (const text::RegexError&) {
            return false;
        }
        _preSteps.push_back(std::move(s));
        return true;
    };
    auto pre = json.find("pre_tokenizer");
    if (pre == json.end() || !step(*pre)) {
        return fail("pre_tokenizer " + (pre == json.end() ? std::string("missing") : pre->dump()) + " is not supported");
    }
    if (!byteLevel) return fail("not a byte-level tokenizer (no ByteLevel pre-tokenizer)");

    const auto& model = json["model"];
    _ignoreMerges = model.contains("ignore_merges") && model["ignore_merges"].is_boolean() && model["ignore_merges"].get<bool>();
    auto merges = model.find("merges");
    if (merges == model.end() || !merges->is_array()) return fail("no merges");
    int rank = 0;
    for (auto& merge : *merges) {
        std::string left, right;
        if (merge.is_string()) { // "left right"
            const auto& text = merge.get_ref<const std::string&>();
            auto space = text.find(' ');
            if (space == std::string::npos) return fail("malformed merge \"" + text + "\"");
            left = text.substr(0, space);
            right = text.substr(space + 1);
        } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
            left = merge[0].get<std::string>();
            right = merge[1].get<std::string>();
        } else {
            return fail("malformed merge");
        }
        // Both halves and their union must have ids, so applying a merge in EncodePiece needs no
        // further lookup or failure path.
        auto l = Id(left), r = Id(right), m = Id(left + right);
        if (!l || !r || !m) return fail("merge of tokens not in the vocabulary: " + left + " " + right);
        // Packs the ordered pair into one number, left id in the upper half: 1 followed by 2 gives
        // 0x100000002, while 2 followed by 1 gives a different key.
        std::uint64_t key = (std::uint64_t(std::uint32_t(*l)) << 32) | std::uint32_t(*r);
        _merges.emplace(key, std::make_pair(rank++, *m)); // the first (best) rank of a pair stays
    }
    for (std::size_t id = 0; id < _tokens.size(); ++id) {
        // Empty texts are left out: one would match at every position in Encode without moving it
        // forward, and the loop would not end.
        if (_added[id] && !_tokens[id].empty()) _addedIds.push_back(static_cast<int>(id));
    }
    // Encode takes the first match in this list, so the longest must come first; equal lengths
    // stay in id order.
    std::stable_sort(_addedIds.begin(), _addedIds.end(), [&](int a, int b) { return _tokens[a].size() > _tokens[b].size(); });
    return true;
}

// Runs the steps in order, each one cutting the pieces left by the step before. The text must not
// be empty, because a step with a prefix space looks at the first character of its piece; Encode
// passes no empty runs.
void BpeTokenizer::PreTokenize(const std::string& text, std::vector<std::string>& pieces) const {
    std::vector<std::string> current{text}, next;
    for (const PreStep& step : _preSteps) {
        next.clear();
        for (auto& piece : current) {
            if (step.Type == PreStep::Kind::ByteLevel && step.AddPrefixSpace && piece.front() != ' ') piece.insert(0, 1, ' ');
            if (step.Pattern) SplitIsolated(*step.Pattern, piece, next);
            else next.push_back(std::move(piece));
        }
        current.swap(next);
    }
    for (auto& piece : current) pieces.push_back(std::move(piece));
}

// Turns one piece into ids, starting from one symbol per byte and joining neighbours by merge
// rank. With merges "b c" at rank 2 and "a b" at rank 5, the symbols a b c become a bc, and the
// next round looks for a merge of a with bc.
void BpeTokenizer::EncodePiece(const std::string& piece, std::vector<int>& out) const {
    if (_ignoreMerges) {
        std::string standIns;
        for (unsigned char b : piece) standIns += _standIn[b];
        // With merges ignored, a piece that is in the vocabulary as a whole becomes that token;
        // other pieces still go through the merges below.
        if (auto id = Id(standIns)) {
            out.push_back(*id);
            return;
        }
    }
    std::vector<int> symbols;
    symbols.reserve(piece.size());
    // A byte the vocabulary has no token for (SmolLM2 lacks a few control bytes and those
    // that never occur in UTF-8) is left out, as the reference tokenizer does without an
    // unknown token.
    for (unsigned char b : piece) {
        if (auto it = _ids.find(_standIn[b]); it != _ids.end()) symbols.push_back(it->second);
    }
    // The pair of best rank merges first, leftmost first among equals, until no pair of
    // neighbours has a merge.
    for (;;) {
        int bestRank = -1, bestAt = -1, merged = -1;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            std::uint64_t key = (std::uint64_t(std::uint32_t(symbols[i])) << 32) | std::uint32_t(symbols[i + 1]);
            auto it = _merges.find(key);
            // The strict comparison keeps the leftmost of equal ranks.
            if (it != _merges.end() && (bestRank < 0 || it->second.first < bestRank)) {
                bestRank = it->second.first;
                bestAt = static_cast<int>(i);
                merged = it->second.second;
            }
        }
        // Each round that goes on makes the list one symbol shorter, so the loop ends after at
        // most size - 1 merges.
        if (bestAt < 0) break;
        symbols[bestAt] = merged;
        symbols.erase(symbols.begin() + bestAt + 1);
    }
    out.insert(out.end(), symbols.begin(), symbols.end());
}

// Walks the text looking for added tokens and encodes the runs between them. In "hi<s>yo" with the
// added token "<s>", it encodes bytes 0 to 2, adds the token's id, and goes on from byte 5.
// Without a usable encoder the result is empty, the same as for empty input.
std::vector<int> BpeTokenizer::Encode(std::string_view input, bool parseSpecial) const {
    std::vector<int> ids;
    if (!CanEncode()) return ids;
    const std::string text = SanitizeUtf8(std::string(input));
    std::vector<std::string> pieces;
    auto plain = [&](std::size_t from, std::size_t to) {
        if (to <= from) return;
        pieces.clear();
        PreTokenize(text.substr(from, to - from), pieces);
        for (auto& piece : pieces) {
            if (!piece.empty()) EncodePiece(piece, ids);
        }
    };
    // Added tokens first: the leftmost match, the longest at one place.
    std::size_t start = 0, at = 0;
    while (at < text.size()) {
        int found = -1;
        for (int id : _addedIds) {
            // Without parseSpecial, the text of a special token is encoded like ordinary text and
            // can't produce its control id.
            if (!parseSpecial && _special[id]) continue;
            const std::string& token = _tokens[id];
            // The compared range is cut at the end of the text, so a token longer than what
            // remains doesn't match.
            if (text.compare(at, token.size(), token) == 0) {
                found = id;
                break;
            }
        }
        if (found < 0) {
            ++at;
            continue;
        }
        plain(start, at);
        ids.push_back(found);
        at += _tokens[found].size();
        start = at;
    }
    // Encodes what follows the last added token, or the whole text if there was none.
    plain(start, text.size());
    return ids;
}

std::optional<int> BpeTokenizer::Id(const std::string& token) const {
    auto it = _ids.find(token);
    if (it == _ids.end()) return std::nullopt;
    return it->second;
}

// An id out of range gives a reference to a shared empty string, the same text an unused id inside
// the table has.
const std::string& BpeTokenizer::Token(int id) const {
    static const std::string none;
    return id >= 0 && std::size_t(id) < _tokens.size() ? _tokens[id] : none;
}

bool BpeTokenizer::IsSpecial(int id) const { return id >= 0 && std::size_t(id) < _special.size() && _special[id]; }

// Joins the raw bytes of the tokens, which may end in the middle of a character. Ids out of range
// are skipped.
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
            // A character that stands for no byte is dropped. The entry C4 A0 68 69 reads as
            // U+0120, h and i, and gives " hi".
            if (b != _byteOf.end()) out += static_cast<char>(b->second);
        }
    }
    return out;
}

// The bytes are joined before they are repaired, because one character can be spread over several
// tokens: C3 and A9 from two tokens form U+00E9 together, but decoded one by one each would become
// U+FFFD.
std::string BpeTokenizer::Decode(const std::vector<int>& ids, bool skipSpecial) const {
    return SanitizeUtf8(DecodeBytes(ids, skipSpecial));
}

} // namespace parlivo::platform::neural
