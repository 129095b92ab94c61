/*
 * Turns vCard text into contacts in layers: folded lines are joined, each line is cut into name,
 * parameters and value, and ParseVCards walks these with a small state machine between BEGIN and
 * END. Escapes are kept while values are split and resolved only afterwards, because an escaped
 * separator would otherwise look like a real one. Lines without a colon and properties it does not
 * use are skipped, so one odd line does not spoil the rest.
 */
#include "VCard.h"

#include <algorithm>
#include <cctype>

namespace parlivo::hostplugin {
namespace {

// Joins folded lines: a line break followed by a space or tab continues the line.
std::vector<std::string> UnfoldLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    std::size_t i = 0;
    bool started = false;
    // The bound includes text.size(), so text ending in a line break yields one last empty line,
    // which ParseLine later rejects for want of a colon. After the last piece i is size + 1 and
    // the loop ends.
    while (i <= text.size()) {
        std::size_t end = text.find('\n', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(i, end - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the single folding character is removed: "TEL:+49" followed by " 123" gives
        // "TEL:+49123". The first line cannot continue anything, hence the check of started.
        if (started && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            current.append(line.substr(1));
        } else {
            if (started) lines.push_back(std::move(current));
            current.assign(line);
            started = true;
        }
        i = end + 1;
    }
    if (started) lines.push_back(std::move(current));
    return lines;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

std::string Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Splits a value at unescaped separators, keeping the escapes in the parts.
std::vector<std::string> SplitRaw(std::string_view value, char separator) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Both characters are copied and the second is never tested as a separator, so "a\,b,c"
        // splits at the comma before c only. The backslash must survive, since an N value is split
        // at semicolons first and at commas later.
        if (c == '\\' && i + 1 < value.size()) {
            parts.back() += c;
            parts.back() += value[++i];
        } else if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// Resolves the escapes \\ \, \; \n of a text value.
std::string Unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            // An escaped line break becomes a space, which keeps names on one line.
            out += (next == 'n' || next == 'N') ? ' ' : next;
        } else {
            out += value[i];
        }
    }
    return out;
}

// One component of a structured value: its comma-separated list joined with spaces.
std::string Component(const std::vector<std::string>& components, std::size_t index) {
    // Trailing components may be left out: "N:Doe" has no second one, and the first name is then
    // empty.
    if (index >= components.size()) return {};
    std::string joined;
    for (const auto& item : SplitRaw(components[index], ',')) {
        auto text = Trim(Unescape(item));
        if (text.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    return joined;
}

struct Property {
    std::string name;   // upper case, without group
    std::string params; // upper case
    std::string value;
};

// For item1.TEL;TYPE="a:b":+49 30 the colon inside the quotes is passed over, the group "item1."
// is dropped, and the result is name TEL, params TYPE="A:B" and value +49 30.
std::optional<Property> ParseLine(const std::string& line) {
    // The value starts after the first colon that is not inside a quoted parameter.
    bool quoted = false;
    std::size_t colon = std::string::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon == std::string::npos) return std::nullopt;
    std::string head = line.substr(0, colon);
    Property p;
    p.value = line.substr(colon + 1);
    auto semi = head.find(';');
    std::string name = head.substr(0, semi);
    if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    p.name = Upper(Trim(name));
    if (semi != std::string::npos) p.params = Upper(head.substr(semi + 1));
    return p;
}

std::string PhoneNumber(const Property& p) {
    std::string value = Trim(p.value);
    if (value.size() > 4 && Upper(value.substr(0, 4)) == "TEL:") value = value.substr(4);
    // A text value may escape commas or semicolons; numbers do not carry them otherwise.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Drops the backslash alone; the character after it is copied on the next pass, so
        // "12\,34" gives "12,34".
        if (value[i] == '\\' && i + 1 < value.size()) continue;
        out += value[i];
    }
    return Trim(out);
}

} // namespace

std::optional<std::vector<Contact>> ParseVCards(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        // A UTF-8 byte order mark would otherwise stick to the first property name, and that BEGIN
        // would not be recognised.
        text.remove_prefix(3);
    }
    std::vector<Contact> contacts;
    bool sawCard = false;
    bool inCard = false;
    Contact card;
    std::string formatted;
    for (const auto& line : UnfoldLines(text)) {
        auto property = ParseLine(line);
        if (!property) continue;
        const auto& name = property->name;
        if (name == "BEGIN" && Upper(Trim(property->value)) == "VCARD") {
            inCard = true;
            sawCard = true;
            // A BEGIN inside an open card discards what was gathered so far, because only END
            // stores a card.
            card = Contact{};
            formatted.clear();
        } else if (name == "END" && Upper(Trim(property->value)) == "VCARD") {
            if (inCard) {
                // The formatted name is a fallback used at END, so it does not matter whether FN
                // comes before or after N.
                if (card.firstname.empty() && card.lastname.empty()) card.firstname = formatted;
                if (!card.firstname.empty() || !card.lastname.empty() || !card.phoneNums.empty()) {
                    contacts.push_back(std::move(card));
                }
            }
            inCard = false;
        } else if (!inCard) {
            continue;
        } else if (name == "N") {
            auto components = SplitRaw(property->value, ';');
            // The first two components are family and given name, so "N:Doe;Jane;;;" gives
            // lastname Doe and firstname Jane.
            card.lastname = Component(components, 0);
            card.firstname = Component(components, 1);
        } else if (name == "FN") {
            formatted = Trim(Unescape(property->value));
        } else if (name == "TEL") {
            auto number = PhoneNumber(*property);
            if (!number.empty()) card.phoneNums.push_back(std::move(number));
        }
    }
    // Seeing one BEGIN is enough to count as a vCard: if no card in it is completed or has
    // content, the result is an empty list and not nullopt.
    if (!sawCard) return std::nullopt;
    return contacts;
}

} // namespace parlivo::hostplugin
