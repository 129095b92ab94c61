/*
 * Holds the rules behind the phone screens' records: which region a calling code means, which keys
 * a number accepts, how history entries are sorted and dated. Regions are copied out of
 * MyUtils::SupportRegion, so a record keeps its own. FindRegion and LongName return nothing when
 * there is no match and leave the fallback to the caller. The store is touched only by
 * KeepUnreadable, which LoadUserState calls before a record that cannot be read is replaced.
 */
#include "screens/PhoneTranslationState.h"

#include <algorithm>
#include <chrono>

#include "platform/engine/Log.h"
#include "platform/text/DateTime.h"

namespace parlivo::screens {

using bridge::MyUtils;
using bridge::PhoneRegion;
using data::LanguageType;

PhoneTransDialState PhoneTransDialState::Defaults() {
    PhoneTransDialState s;
    s.phoneRegion = DefaultRegion();
    return s;
}

std::string HistoryItem::ToString() const { return dialDetail.phoneRegion.RegionNumCode + " " + dialDetail.phoneNumber; }

std::string HistoryItem::GetFullPhone() const { return dialDetail.phoneRegion.RegionNumCode + dialDetail.phoneNumber; }

std::string SavedContact::Number() const { return phoneRegion.RegionNumCode + " " + phoneNum; }

// Only an exact name ends the search early. If three regions share "+1" and the second is the
// default, a name that fits none gives the second; with no default among them it gives the first.
std::optional<PhoneRegion> FindRegion(std::string_view numCode, std::string_view name) {
    const PhoneRegion* first = nullptr;
    const PhoneRegion* byDefault = nullptr;
    for (const auto& r : MyUtils::SupportRegion()) {
        if (r.RegionNumCode != numCode) continue;
        if (!name.empty() && r.RegionName == name) return r;
        if (!first) first = &r;
        if (r.isDefault && !byDefault) byDefault = &r;
    }
    if (byDefault) return *byDefault;
    if (first) return *first;
    return std::nullopt;
}

PhoneRegion DefaultRegion() {
    for (const auto& r : MyUtils::SupportRegion()) {
        if (r.isDefault) return r;
    }
    return {};
}

// "num7" gives '7' and "num10" gives '*', while "num-del-btn" leaves "-del-btn", which is no key.
std::optional<char> DialPad::KeyOfButton(std::string_view buttonName) {
    if (!buttonName.starts_with("num")) return std::nullopt;
    auto rest = buttonName.substr(3);
    if (rest == "10") return '*';
    if (rest == "11") return '#';
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return rest[0];
    return std::nullopt;
}

bool DialPad::Append(std::string& number, char key) {
    // At 13 characters one more key fits; at 14 it is refused. '*' and '#' count too.
    if (number.size() >= MaxLength) return false;
    number.push_back(key);
    return true;
}

bool DialPad::DeleteLast(std::string& number) {
    if (number.empty()) return false;
    number.pop_back();
    return true;
}

std::vector<HistoryItem> SampleHistory(std::int64_t nowMs) {
    struct Sample {
        const char* number;
        LanguageType mine, yours;
        std::size_t region;
    };
    const Sample samples[] = {
        {"13664578", LanguageType::Japanese, LanguageType::French, 0},
        {"123123", LanguageType::Chinese, LanguageType::English, 1},
        {"345345", LanguageType::Russian, LanguageType::Korean, 2},
    };
    const auto& regions = MyUtils::SupportRegion();
    std::vector<HistoryItem> out;
    for (const auto& s : samples) {
        HistoryItem item;
        item.callType = HistoryItem::CallType::CallOut;
        // One shared start time means NewestFirst keeps the samples in the order listed.
        item.startTime = nowMs;
        item.dialDetail.phoneNumber = s.number;
        item.dialDetail.myLanguage = s.mine;
        item.dialDetail.yourLanguage = s.yours;
        // A region list shorter than the sample's index leaves the entry's region unset instead of
        // reading past the end.
        if (s.region < regions.size()) item.dialDetail.phoneRegion = regions[s.region];
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<HistoryItem> NewestFirst(std::vector<HistoryItem> items) {
    // The comparison must be a strict >, since sorting requires that equal starts compare false
    // both ways. Starts 5, 9, 5 come out as 9, 5, 5, the two fives in their old order.
    std::stable_sort(items.begin(), items.end(),
                     [](const HistoryItem& a, const HistoryItem& b) { return a.startTime > b.startTime; });
    return items;
}

std::string FormatHistoryTime(std::int64_t unixMs) {
    auto time = platform::text::SystemTime(std::chrono::milliseconds(unixMs));
    return platform::text::FormatDateTime(time, "yyyy/MM/dd HH:mm:ss");
}

std::optional<std::string> LongName(LanguageType language) {
    if (auto* desc = data::Language::LanguageName().TryGet(language)) return desc->LongStr();
    return std::nullopt;
}

// The text also stays under key until that state is next written; a later copy for the same key
// replaces this one.
void KeepUnreadable(const std::string& key) {
    // The store has already said why it could not read the record.
    data::GlobalUser::detail::StoreWrite(key + UnreadableSuffix, data::GlobalUser::detail::StoreRead(key));
    platform::Log::Warning("=== " + key + " starts from its defaults; the stored text is kept under " + key + UnreadableSuffix);
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::text::WallClock::Now().time_since_epoch()).count();
}

} // namespace parlivo::screens
