#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Event.h"
#include "platform/text/Json.h"

namespace parlivo::ui {

// One interface language as stored in the resource "i18n/" + code.
struct LanguageData {
    std::string langstr;
    std::string lang;
    std::string fontPath;
    std::map<std::string, std::string> dataSet;
    std::map<std::string, std::string> imageSet;
    PARLIVO_JSON(LanguageData, langstr, lang, fontPath, dataSet, imageSet)
};

enum class SystemLanguage { Unknown, English, ChineseSimplified, Other };

struct LangDefine {
    std::string shortname;
    SystemLanguage systemLanguage;
    bool isDefault;
};

// The process-wide interface text table. Main thread only.
class Lang {
public:
    static const std::vector<LangDefine> SupportedLangList;
    static constexpr const char* LanguageSetKey = "_Lang_Set_Key";

    static void init();
    static bool SwitchLanguage(const std::string& lang, bool refreshUI);
    static std::string K(const std::string& key);
    static std::string I(const std::string& key);
    // The text of a key in one interface language ("en", "zh"), whichever one is in use;
    // the key itself when that table has no such text or does not exist.
    static std::string KIn(const std::string& lang, const std::string& key);
    // The interface language whose table a reader of a locale ("zh-CN") reads; "" when no
    // table is in that reader's language.
    static std::string ForLocale(const std::string& locale);

    static const LanguageData* CurrLanguage();
    static const std::string& DefaultLanguage();
    static platform::Event<>& onLangChange();
    // Refreshes every localised text of the scenes (the scene manager's ApplyLanguage,
    // filled at start-up).
    static inline std::function<void()> ApplyLanguageHook;

    // "zh-CN" -> ChineseSimplified, "en-GB" -> English, "fr" -> Other.
    static SystemLanguage FromTag(const std::string& tag);
    // Tests: forget loaded tables and the current language.
    static void ResetForTests();
};

} // namespace parlivo::ui
