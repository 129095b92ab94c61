#pragma once
#include <string>

namespace parlivo::bridge {

// The events the translation screens report, with the first-use marker: the settings key
// "first_translate" holds 1 once the first translation screen has been opened.
class EventTrack {
public:
    static constexpr const char* FirstTranslateKey = "first_translate";

    // When a translation screen starts: "first_open_translate" once per installation, then
    // the screen's own event (LogEventType::LogEventFaceTranslate or LogEventMeetingTranslate).
    static void TranslateScreenStarted(const std::string& screenEvent);
    // When it closes: the screen's time event with the milliseconds it was open, as the
    // decimal text of a double.
    static void TranslateScreenClosed(const std::string& timeEvent, double milliseconds);
};

} // namespace parlivo::bridge
