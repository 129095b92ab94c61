#pragma once
#include <string>

namespace parlivo::devserver {

// The pages the local backend serves to a browser: the feedback form, its answers and the
// two legal pages. Every text taken from a request is escaped.
struct FeedbackFields {
    std::string userid, pn, version, lang;
};

std::string FeedbackPage(const FeedbackFields& fields);
std::string FeedbackThanksPage();
// The form again with the reason it was not stored; the typed text is kept in it.
std::string FeedbackRefusedPage(const FeedbackFields& fields, const std::string& text, const std::string& reason);
std::string PrivacyPage();
std::string TermsPage();

// Longest feedback message accepted, in bytes.
inline constexpr std::size_t MaxFeedbackBytes = 4000;

} // namespace parlivo::devserver
