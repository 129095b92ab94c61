#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/MyUtils.h"
#include "data/LanguageData.h"
#include "data/UserProgress.h"
#include "platform/text/Json.h"

namespace parlivo::bridge {
// The region as the phone screens store it in their state records.
PARLIVO_JSON_EXTERNAL(PhoneRegion, RegionNumCode, RegionName, isDefault, RegionI18nKey)
} // namespace parlivo::bridge

namespace parlivo::screens {

// The set-up of one call: languages, calling region, number and the two call flags.
class PhoneTransDialState : public data::GlobalUser::UserState<PhoneTransDialState> {
public:
    data::LanguageType myLanguage = data::LanguageType::Chinese;
    data::LanguageType yourLanguage = data::LanguageType::English;
    bridge::PhoneRegion phoneRegion;
    std::string phoneNumber;
    bool isSilence = false;
    bool isSpeakerOn = false;

    // Chinese, English, the default region and no number.
    static PhoneTransDialState Defaults();
    PARLIVO_JSON(PhoneTransDialState, myLanguage, yourLanguage, phoneRegion, phoneNumber, isSilence, isSpeakerOn)
};

// One finished call. Times are Unix milliseconds; 0 means unset.
class HistoryItem {
public:
    enum class CallType : std::int32_t { CallOut = 0, CallIn = 1 };
    CallType callType = CallType::CallOut;
    std::int64_t startTime = 0;
    std::int64_t endTime = 0;
    PhoneTransDialState dialDetail;

    // "+86 123123"
    std::string ToString() const;
    // "+86123123"
    std::string GetFullPhone() const;
    PARLIVO_JSON(HistoryItem, callType, startTime, endTime, dialDetail)
};

class PhoneTranslationDialHistory : public data::GlobalUser::UserState<PhoneTranslationDialHistory> {
public:
    std::vector<HistoryItem> historyList;
    PARLIVO_JSON(PhoneTranslationDialHistory, historyList)
};

// The add-contact sheet's parameter.
class ContactInfo : public data::GlobalUser::UserState<ContactInfo> {
public:
    bridge::PhoneRegion phoneRegion;
    std::string phoneNum;
    PARLIVO_JSON(ContactInfo, phoneRegion, phoneNum)
};

// A contact the user saved from the dial pad: a name, the calling region and the number.
class SavedContact {
public:
    std::string name;
    bridge::PhoneRegion phoneRegion;
    std::string phoneNum;

    // "+86 123123"
    std::string Number() const;
    bool operator==(const SavedContact& other) const {
        return name == other.name && phoneRegion.RegionNumCode == other.phoneRegion.RegionNumCode &&
               phoneRegion.RegionName == other.phoneRegion.RegionName && phoneNum == other.phoneNum;
    }
    PARLIVO_JSON(SavedContact, name, phoneRegion, phoneNum)
};

// The contacts saved on the phone screen, in the order they were saved.
class PhoneTranslationContacts : public data::GlobalUser::UserState<PhoneTranslationContacts> {
public:
    std::vector<SavedContact> contactList;
    PARLIVO_JSON(PhoneTranslationContacts, contactList)
};

// Regions of MyUtils::SupportRegion by calling code. Several regions share a code ("+1"):
// the one with the same name wins, then the default region, then the first in the list.
std::optional<bridge::PhoneRegion> FindRegion(std::string_view numCode, std::string_view name = {});
// The first region marked as the default.
bridge::PhoneRegion DefaultRegion();

// The dial pad's rules.
struct DialPad {
    static constexpr std::size_t MaxLength = 14;
    // The character of a key button: "num" + key, "10" is "*", "11" is "#"; nothing for a
    // name that is not a key.
    static std::optional<char> KeyOfButton(std::string_view buttonName);
    // Appends the key while the number holds fewer than MaxLength characters.
    static bool Append(std::string& number, char key);
    // Drops the last character; false when the number was already empty.
    static bool DeleteLast(std::string& number);
};

// The three entries a new user finds in the history list, all started at nowMs.
std::vector<HistoryItem> SampleHistory(std::int64_t nowMs);

// The history's entries, newest first (entries with the same start keep their order).
std::vector<HistoryItem> NewestFirst(std::vector<HistoryItem> items);

// "yyyy/MM/dd HH:mm:ss" in local time.
std::string FormatHistoryTime(std::int64_t unixMs);

// The long display name of a language; nothing for a language without one.
std::optional<std::string> LongName(data::LanguageType language);

// Now as Unix milliseconds, from the app's wall clock.
std::int64_t NowMs();

} // namespace parlivo::screens

namespace parlivo::screens {

// The stored record of type T, or nothing. A stored text that cannot be read is copied to
// the key + UnreadableSuffix before anything can overwrite it, with one log line.
inline constexpr const char* UnreadableSuffix = ".unreadable";
void KeepUnreadable(const std::string& key);
template <typename T>
std::shared_ptr<T> LoadUserState() {
    auto& store = data::GlobalUser::UserProgress::Current();
    if (auto state = store.GetUserState<T>("", "")) return state;
    auto key = data::GlobalUser::TypeKey<T>();
    if (data::GlobalUser::detail::StoreHasKey(key)) KeepUnreadable(key);
    return nullptr;
}

} // namespace parlivo::screens
