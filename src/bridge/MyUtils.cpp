#include "bridge/MyUtils.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "bridge/PluginProxy.h"
#include "data/TextLookup.h"
#include "platform/engine/DeviceServices.h"
#include "platform/engine/Log.h"
#include "platform/store/Profile.h"
#include "platform/text/Normalize.h"
#include "platform/text/Regex.h"

namespace parlivo::bridge {
namespace {

using platform::Log;
using platform::engine::DeviceServices;
using platform::engine::ShareRequest;
using platform::text::Regex;

// .NET's word character: letters, non-spacing marks, decimal digits and connectors. PCRE2's
// own \w also takes other numbers (such as "²") and no marks, so word counts would differ.
// For \b, .NET also counts the zero-width joiner and non-joiner as word characters.
#define NET_WORD "[\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}]"
#define NET_BOUNDARY_WORD "[\\p{L}\\p{Mn}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]"
// Spells out \b with lookarounds: a word character behind and none ahead, or the reverse. It
// consumes no text.
#define NET_BOUNDARY                                                                                    \
    "(?:(?<=" NET_BOUNDARY_WORD ")(?!" NET_BOUNDARY_WORD ")|(?<!" NET_BOUNDARY_WORD ")(?=" NET_BOUNDARY_WORD "))"

// The double negative means "punctuation, but not a full stop": "a,b.c" loses the comma and keeps
// the stop.
const Regex& Punctuation() {
    // [\p{P}-[.]]+ : every run of punctuation except ".".
    static const Regex re("[^\\P{P}.]+");
    return re;
}

// The star also allows an empty match at a boundary, so a count of matches need not equal the
// number of visible words.
const Regex& Words() {
    // \b[\w']*\b
    static const Regex re(NET_BOUNDARY "(?:" NET_WORD "|')*" NET_BOUNDARY);
    return re;
}

} // namespace

std::string PhoneRegion::RegionStr() const { return data::TextLookup::K(RegionI18nKey); }

void MyUtils::CopyToClipboard(const std::string& textToCopy) {
    auto result = DeviceServices::Current()->CopyToClipboard(textToCopy);
    if (result) {
        Log::Info("Text copied to clipboard: " + std::to_string(textToCopy.size()) + " bytes");
    } else {
        Log::Warning("Text not copied to clipboard: " + result.ErrorText());
    }
}

// A file below the profile's data directory keeps its subfolders: with data directory /d,
// /d/records/a.zip ends in files/records/a.zip. A path outside it would start with "..", so only
// the file name is used, as it is without a profile or when the relative path cannot be worked
// out.
std::string MyUtils::GetFileProviderPath(const std::string& filePath) {
    Log::Info("GetFileProviderPath");
    std::filesystem::path path(filePath);
    std::string relative = path.filename().string();
    if (auto* profile = platform::store::Profile::Current()) {
        std::error_code ec;
        auto rel = std::filesystem::relative(path, profile->DataDir(), ec);
        if (!ec && !rel.empty() && *rel.begin() != "..") relative = rel.generic_string();
    }
    return "content://" + PluginProxy::getPackageName() + ".fileprovider/files/" + relative;
}

void MyUtils::ExportZipFile(const std::string& zipPath) {
    Log::Info("ExportZipFile:" + zipPath);
    Log::Info("ExportZipFile1:" + GetFileProviderPath(zipPath));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(zipPath, ec)) {
        throw std::runtime_error("cannot share " + zipPath + ": no such file");
    }
    ShareRequest request;
    request.mimeType = "application/zip";
    request.subject = "Export Record";
    request.text = "Export Record:";
    Log::Info("ExportZipFile2");
    request.path = std::filesystem::absolute(zipPath).string();
    Log::Info("ExportZipFile3");
    request.title = "Share via";
    auto result = DeviceServices::Current()->ShareFile(request);
    if (!result) throw std::runtime_error("cannot share " + zipPath + ": " + result.ErrorText());
    Log::Info("ExportZipFile Success");
}

std::int64_t MyUtils::ConvertToTimestamp(const platform::text::DateTime&) {
    return platform::text::DateTime::UtcNow().ToUnixSeconds();
}

platform::text::DateTime MyUtils::ConvertFromTimestamp(std::int64_t timestamp) {
    return platform::text::DateTime::FromUnixSeconds(timestamp, platform::text::DateTimeKind::Local);
}

std::vector<std::string> MyUtils::GetParagraphs(const std::optional<std::string>& text, const std::string& pattern) {
    return Regex::Cached(pattern)->Split(text.value_or(""));
}

std::int32_t MyUtils::GetWords(const std::string& text, const std::string& type) {
    // Apostrophes and hyphens go too, so "don't" becomes "dont" and stays in one piece, while
    // "3.5" keeps its stop and splits into two runs.
    auto stripped = Punctuation().ReplaceLiteral(text, "");
    if (type == "zh-CN" || type == "ja-JP" || type == "ko-KR" || type == "ar-SA") {
        return static_cast<std::int32_t>(platform::text::CountTextElements(stripped));
    }
    return static_cast<std::int32_t>(Words().Count(stripped));
}

// Upper bounds are inclusive: 12 words over 5 gives 2.4 and returns 0, and 30 over 10 gives
// exactly 3 and returns 15. A zero duration gives infinity, or NaN for zero words; both fail every
// comparison and return 35.
float MyUtils::GetSpeechRate(std::int32_t words, double duration) {
    double r = static_cast<double>(words) / duration;
    if (r <= 1.5) return -10;
    if (r <= 2) return -5;
    if (r <= 2.5) return 0;
    if (r <= 3) return 15;
    if (r <= 3.5) return 25;
    return 35;
}

std::string MyUtils::StringOptions(const std::string& str) { return platform::text::NormalizePhrase(str); }

const std::vector<PhoneRegion>& MyUtils::SupportRegion() {
    // "+1" stands for both Canada and USA, so the number code does not identify an entry;
    // RegionI18nKey does. USA is the one default.
    static const std::vector<PhoneRegion> regions{
        {"+1", "Canada", false, "canada"},
        {"+86", "China(中国)", false, "china"},
        {"+33", "France", false, "france"},
        {"+49", "Germany", false, "germany"},
        {"+852", "Hongkong(中国香港)", false, "hongkong"},
        {"+62", "Indonesia", false, "indonesia"},
        {"+353", "Ireland", false, "ireland"},
        {"+39", "Italy", false, "italy"},
        {"+81", "Japan", false, "japan"},
        {"+82", "Korea", false, "korea"},
        {"+853", "Macao(中国澳门)", false, "macao"},
        {"+52", "Mexico", false, "mexico"},
        {"+7", "Russia", false, "russia"},
        {"+65", "Singapore", false, "singapore"},
        {"+886", "Taiwan(中国台湾)", false, "taiwan"},
        {"+380", "Ukraine", false, "ukraine"},
        {"+44", "United Kingdom", false, "united kingdom"},
        {"+1", "USA", true, "usa"},
    };
    return regions;
}

} // namespace parlivo::bridge
