#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace opencc {
class SimpleConverter;
}

namespace parlivo::platform::text {

// One OpenCC conversion, named by its configuration file ("s2tw.json", looked up in
// OpenCC's data folder unless the name is a path). The configuration and its dictionaries
// are read once, on the first conversion; Convert may be called from any thread. When the
// configuration cannot be opened, one warning line says so and every text passes through
// unchanged.
class ChineseConverter {
public:
    explicit ChineseConverter(std::string configuration);
    ~ChineseConverter();
    ChineseConverter(const ChineseConverter&) = delete;
    ChineseConverter& operator=(const ChineseConverter&) = delete;

    std::string Convert(std::string_view text) const;
    // Whether the configuration was opened (opens it if not yet tried).
    bool Ready() const;
    const std::string& Configuration() const { return _configuration; }

private:
    void Open() const;

    std::string _configuration;
    mutable std::once_flag _opened;
    mutable std::unique_ptr<opencc::SimpleConverter> _converter; // null: could not be opened
};

// The script a Chinese locale writes in, and texts put into it. Speech recognition and
// translation models write Simplified or Traditional characters whatever the reader
// asked for; these turn a text into the reader's script with OpenCC's standard
// conversions. Latin letters, digits and punctuation pass through as they are.
class ChineseScript {
public:
    enum class Script { Simplified, Taiwan, HongKong };

    // zh-CN, zh-SG and zh alone: Simplified; zh-TW: Traditional, Taiwan standard; zh-HK,
    // zh-MO: Traditional, Hong Kong variant. Empty for a locale that is not Chinese.
    static std::optional<Script> Of(std::string_view locale);
    // The text in a script (t2s, s2tw, s2hk). Text already in that script is kept.
    static std::string Convert(std::string_view text, Script script);
    // The text in a locale's script; unchanged for a locale that is not Chinese.
    static std::string ForLocale(std::string_view text, std::string_view locale);
    // Both locales are Chinese, written in different scripts (zh-CN and zh-TW).
    static bool DifferentScripts(std::string_view a, std::string_view b);
};

} // namespace parlivo::platform::text
