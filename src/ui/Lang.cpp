#include "ui/Lang.h"

#include "platform/engine/DeviceServices.h"
#include "platform/engine/Log.h"
#include "platform/store/Resources.h"
#include "platform/store/SettingsStore.h"
#include "platform/text/Format.h"
#include "platform/ui/Screen.h"

namespace parlivo::ui {

using platform::Log;
using platform::text::Format;

namespace {
struct State {
    // Tables are held by pointer so that usingLanguage stays valid when the vector grows.
    std::vector<std::unique_ptr<LanguageData>> loaded;
    // Points into loaded, or is null before a table is in use; whoever clears loaded must reset it
    // too.
    LanguageData* usingLanguage = nullptr;
    std::string defaultLanguage = "en";
    platform::Event<> changed;
    // The subscription's id, or -1 while there is none.
    int screenWatch = -1; // following the page's device language
};
State& S() {
    static State s;
    return s;
}
const char* SystemLanguageName(SystemLanguage l) {
    switch (l) {
    case SystemLanguage::English: return "English";
    case SystemLanguage::ChineseSimplified: return "ChineseSimplified";
    case SystemLanguage::Other: return "Other";
    default: return "Unknown";
    }
}
} // namespace

const std::vector<LangDefine> Lang::SupportedLangList = {
    {"en", SystemLanguage::English, true},
    {"zh", SystemLanguage::ChineseSimplified, false},
};

// Case and separator do not matter: "zh_CN" becomes "zh-cn" and gives ChineseSimplified. Chinese
// counts as simplified only for the bare code, the three regions listed and "zh-hans" tags, so
// "zh-TW" and "zh-Hant" give Other. An empty tag gives Unknown.
SystemLanguage Lang::FromTag(const std::string& tag) {
    if (tag.empty()) return SystemLanguage::Unknown;
    std::string t;
    for (char c : tag) t.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (t == "en" || t.rfind("en-", 0) == 0) return SystemLanguage::English;
    if (t == "zh" || t == "zh-cn" || t == "zh-sg" || t.rfind("zh-hans", 0) == 0 || t == "zh-my") return SystemLanguage::ChineseSimplified;
    return SystemLanguage::Other;
}

namespace {

// The interface language for a device language: the supported one of that device
// language, else the default one.
std::string LanguageForDevice(const std::string& tag, bool log) {
    SystemLanguage device = Lang::FromTag(tag);
    // SupportedLangList must keep an entry marked as default, because def is dereferenced below
    // without a null check. For the tag "fr" no entry matches, sys stays null and the default "en"
    // is returned.
    const LangDefine* def = nullptr;
    for (auto& d : Lang::SupportedLangList) {
        if (d.isDefault) {
            def = &d;
            break;
        }
    }
    const LangDefine* sys = nullptr;
    for (auto& d : Lang::SupportedLangList) {
        if (d.systemLanguage == device) sys = &d;
    }
    if (log) {
        Log::Info(Format("SystemLanguage: {0}", SystemLanguageName(device)));
        Log::Info(Format("defaultLan: {0}", def->shortname));
        Log::Info(Format("sysLanDefine: {0}", sys ? sys->shortname : std::string("null")));
        Log::Info(Format("DefaultLanguage: {0}", (sys ? sys : def)->shortname));
    }
    return (sys ? sys : def)->shortname;
}

// The key is written only by a SwitchLanguage call with refreshUI set, so a non-empty value marks
// a deliberate choice. Without a store the answer is no.
bool LanguageChosenByUser() {
    auto* store = platform::store::SettingsStore::Current();
    return store && !store->GetString(Lang::LanguageSetKey, "").empty();
}

} // namespace

void Lang::init() {
    auto& s = S();
    s.loaded.clear();
    s.usingLanguage = nullptr;
    std::string tag = platform::engine::DeviceServices::Current()->SystemLanguage();
    std::string fallback = LanguageForDevice(tag, true);
    auto* store = platform::store::SettingsStore::Current();
    // A saved choice wins over the device's language.
    s.defaultLanguage = store ? store->GetString(LanguageSetKey, fallback) : fallback;
    // With refreshUI false the language is not saved, so a start-up choice taken from the device
    // does not later pass for the user's own.
    SwitchLanguage(s.defaultLanguage, false);
    // The page tells its device's language only once it connects, which may be after
    // this first choice: until the user picks a language, the device's one is followed.
    if (s.screenWatch < 0) {
        // Subscribed once, however often init runs. The handler fetches the state anew and ignores
        // changes that leave the language as it is, so repeated screen events do not rebuild the
        // interface.
        s.screenWatch = platform::ui::Screen::Changed().Add([] {
            auto& st = S();
            const auto& pageTag = platform::ui::Screen::SystemLanguage();
            if (pageTag.empty() || LanguageChosenByUser()) return;
            std::string wanted = LanguageForDevice(pageTag, false);
            if (st.usingLanguage && st.usingLanguage->lang == wanted) return;
            Log::Info(Format("SystemLanguage from the page: {0}", wanted));
            st.defaultLanguage = wanted;
            // The hook is called here and not through refreshUI, because that would also save the
            // language and end the following of the device.
            if (SwitchLanguage(wanted, false)) {
                if (ApplyLanguageHook) ApplyLanguageHook();
            }
        });
    }
}

// A table already loaded is reused; otherwise it is read and added to the loaded ones. If parsing
// throws, the function returns false with the current table, the saved key and the subscribers all
// untouched.
bool Lang::SwitchLanguage(const std::string& lang, bool refreshUI) {
    auto& s = S();
    LanguageData* found = nullptr;
    for (auto& d : s.loaded) {
        if (d->lang == lang) found = d.get();
    }
    if (found) {
        s.usingLanguage = found;
    } else if (auto text = platform::store::Resources::LoadText("i18n/" + lang)) {
        try {
            auto data = std::make_unique<LanguageData>(platform::text::FromJson<LanguageData>(*text));
            s.usingLanguage = data.get();
            s.loaded.push_back(std::move(data));
        } catch (const std::exception& e) {
            Log::Error("Deserialize LanguageData `" + lang + "` Exception: " + e.what());
            return false;
        }
    }
    Log::Info(Format("UsingLanguage: {0} -{1} - {2}", s.usingLanguage == nullptr ? "True" : "False",
                     s.usingLanguage ? s.usingLanguage->lang : std::string(),
                     s.usingLanguage ? std::to_string(s.usingLanguage->dataSet.size()) + " texts" : std::string()));
    // The scene texts are refreshed before the change event goes out, so its subscribers run after
    // the hook has finished.
    if (refreshUI) {
        if (ApplyLanguageHook) ApplyLanguageHook();
        if (auto* store = platform::store::SettingsStore::Current()) store->SetString(LanguageSetKey, lang);
    }
    s.changed.Invoke();
    return true;
}

// A key without a text is returned as it is, so the gap shows on screen as the key.
std::string Lang::K(const std::string& key) {
    auto* u = S().usingLanguage;
    if (!u) return key;
    auto it = u->dataSet.find(key);
    return it == u->dataSet.end() ? key : it->second;
}

// Unlike K, a missing image gives an empty string, since a key is no usable image name.
std::string Lang::I(const std::string& key) {
    auto* u = S().usingLanguage;
    if (!u) return "";
    auto it = u->imageSet.find(key);
    return it == u->imageSet.end() ? "" : it->second;
}

std::string Lang::KIn(const std::string& lang, const std::string& key) {
    auto& s = S();
    const LanguageData* table = nullptr;
    for (auto& d : s.loaded) {
        if (d->lang == lang) table = d.get();
    }
    if (!table) {
        auto text = platform::store::Resources::LoadText("i18n/" + lang);
        if (!text) return key;
        try {
            // The table joins the loaded ones without becoming current and without raising the
            // change event; a later SwitchLanguage to it finds it there.
            s.loaded.push_back(std::make_unique<LanguageData>(platform::text::FromJson<LanguageData>(*text)));
            table = s.loaded.back().get();
        } catch (const std::exception& e) {
            Log::Error("Deserialize LanguageData `" + lang + "` Exception: " + e.what());
            return key;
        }
    }
    auto it = table->dataSet.find(key);
    return it == table->dataSet.end() ? key : it->second;
}

std::string Lang::ForLocale(const std::string& locale) {
    auto reader = FromTag(locale);
    for (auto& d : SupportedLangList) {
        // Other is excluded because it covers many languages, so sharing it says nothing about the
        // reader. "en-GB" gives "en", while "fr" gives an empty string.
        if (d.systemLanguage == reader && reader != SystemLanguage::Other) return d.shortname;
    }
    return "";
}

const LanguageData* Lang::CurrLanguage() { return S().usingLanguage; }
const std::string& Lang::DefaultLanguage() { return S().defaultLanguage; }
platform::Event<>& Lang::onLangChange() { return S().changed; }

void Lang::ResetForTests() {
    auto& s = S();
    s.loaded.clear();
    s.usingLanguage = nullptr;
    s.defaultLanguage = "en";
    s.changed.Clear();
    // Dropping the subscription and resetting its id lets the next init subscribe again.
    if (s.screenWatch >= 0) platform::ui::Screen::Changed().Remove(s.screenWatch);
    s.screenWatch = -1;
}

} // namespace parlivo::ui
