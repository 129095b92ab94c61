#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/DateTime.h"

namespace parlivo::bridge {

// One selectable country calling code of the sign-in screen.
struct PhoneRegion {
    std::string RegionNumCode; // "+" and digits
    std::string RegionName;
    bool isDefault = false;
    std::string RegionI18nKey;

    std::string RegionStr() const; // the localised name
};

// Clipboard, share sheet, timestamps and the small text functions of the speech pipeline.
class MyUtils {
public:
    // Puts the text on the device's clipboard; without a device, logs that none is attached.
    static void CopyToClipboard(const std::string& textToCopy);
    // Hands a zip file to the device's share sheet. Throws std::runtime_error when the file
    // does not exist or the share sheet cannot be reached; callers catch and log.
    static void ExportZipFile(const std::string& zipPath);
    // The address under which the share sheet receives the file; its authority is the
    // package id the app reports, followed by ".fileprovider".
    static std::string GetFileProviderPath(const std::string& filePath);

    // The current moment as whole Unix seconds; callers pass the current local time, which
    // is not read.
    static std::int64_t ConvertToTimestamp(const platform::text::DateTime& value);
    static platform::text::DateTime ConvertFromTimestamp(std::int64_t timestamp);

    // Regex split with captures (.NET Regex.Split); a null text counts as empty.
    static std::vector<std::string> GetParagraphs(const std::optional<std::string>& text, const std::string& pattern);
    // The sentence pattern callers pass to GetParagraphs.
    static constexpr const char* SentencePattern =
        "(?<=^|\\s)(.*?)(?=(?<!\\d)[.!?。！？](?!\\d)(\\s|$))";
    // Characters (text elements) for zh-CN, ja-JP, ko-KR and ar-SA, word-boundary matches
    // for every other locale code; punctuation other than "." is dropped first.
    static std::int32_t GetWords(const std::string& text, const std::string& type);
    static float GetSpeechRate(std::int32_t words, double duration);
    // Drops white space and turns sentence and clause punctuation into "|".
    static std::string StringOptions(const std::string& str);

    static const std::vector<PhoneRegion>& SupportRegion();
};

} // namespace parlivo::bridge
