#pragma once
// The names of the usage events reported to the host plugin.
namespace parlivo::bridge::LogEventType {

inline constexpr const char* LogEventInit = "app_init";
inline constexpr const char* LogEventFirstOpenTranslate = "first_open_translate";
inline constexpr const char* LogEventFaceTranslate = "face_translate_event";
inline constexpr const char* LogEventFaceTranslateTime = "face_translate_time_event";
inline constexpr const char* LogEventMeetingTranslate = "meeting_translate_event";
inline constexpr const char* LogEventMeetingTranslateTime = "meeting_translate_time_event";
inline constexpr const char* LogEventLogin = "login_event";

} // namespace parlivo::bridge::LogEventType
