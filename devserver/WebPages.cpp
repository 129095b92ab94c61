/*
 * Builds complete HTML pages as strings. Page supplies the shared frame and style, and Form builds
 * the feedback form that both the first visit and a refused submission show, so the two can't
 * drift apart. Request values pass through EscapeMarkup at the point where they enter the markup,
 * in Form and Hidden, because Page inserts its body unchanged. Nothing is kept between calls: the
 * form carries its own context in hidden fields.
 */
#include "WebPages.h"

#include "platform/text/Markup.h"

namespace parlivo::devserver {
namespace {

using platform::text::EscapeMarkup;

// Only the title is escaped here. The body is taken as finished markup, so a caller must escape
// any outside text before passing it in; escaping it here would show the tags as text.
std::string Page(const std::string& title, const std::string& body) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1\"><title>" +
           EscapeMarkup(title) +
           "</title><style>body{font-family:system-ui,sans-serif;line-height:1.5;max-width:40em;margin:2em auto;"
           "padding:0 1em}textarea{width:100%;box-sizing:border-box;font:inherit}button{min-height:44px;"
           "padding:0 1.5em;font:inherit}.error{color:#a40000}</style></head><body>" +
           body + "</body></html>";
}

// The value is escaped because it sits inside a quoted attribute, where a raw quote would end it.
// The name is inserted as it is, so pass literals only.
std::string Hidden(const char* name, const std::string& value) {
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + EscapeMarkup(value) + "\">";
}

// An empty error means a fresh form without the alert paragraph. Text is put back into the
// textarea, so a refused message needn't be typed again.
std::string Form(const FeedbackFields& f, const std::string& text, const std::string& error) {
    // The line is left out only when both pn and version are empty, so lang alone doesn't produce
    // it. With "app", "1.2" and "en" it reads "About app 1.2 (interface language en)."
    std::string about = f.pn.empty() && f.version.empty() ? "" :
        "<p>About " + EscapeMarkup(f.pn) + " " + EscapeMarkup(f.version) +
        (f.lang.empty() ? "" : " (interface language " + EscapeMarkup(f.lang) + ")") + ".</p>";
    // The hidden fields return the four request values with the post, so a refusal can rebuild the
    // same form. The browser counts maxlength in UTF-16 units while the constant counts bytes:
    // 4000 three-byte characters fit the box but make 12000 bytes.
    return "<h1>Feedback</h1>" + about +
           (error.empty() ? "" : "<p class=\"error\" role=\"alert\">" + EscapeMarkup(error) + "</p>") +
           "<form method=\"post\" action=\"/web/feedback\">" + Hidden("userid", f.userid) + Hidden("pn", f.pn) +
           Hidden("version", f.version) + Hidden("lang", f.lang) +
           "<p><label for=\"text\">What works, what does not, what you miss:</label></p>"
           "<textarea id=\"text\" name=\"text\" rows=\"8\" maxlength=\"" + std::to_string(MaxFeedbackBytes) +
           "\" required>" + EscapeMarkup(text) +
           "</textarea><p><button type=\"submit\">Send</button></p></form>"
           "<p>The message is stored by this local server together with the fields above; nothing is sent "
           "anywhere else.</p>";
}

} // namespace

std::string FeedbackPage(const FeedbackFields& fields) { return Page("Feedback", Form(fields, "", "")); }

std::string FeedbackThanksPage() {
    return Page("Feedback", "<h1>Thank you</h1><p>Your message was stored. You can close this page.</p>");
}

std::string FeedbackRefusedPage(const FeedbackFields& fields, const std::string& text, const std::string& reason) {
    return Page("Feedback", Form(fields, text, reason));
}

// Fixed markup that reaches Page unescaped, so any special characters added here must be written
// as entities. The text states storage places, a code lifetime and what deletion removes, so it
// has to change along with that behaviour; the default folder is the one main derives from HOME.
static std::string PrivacyPolicyBody() {
    return "<h1>Privacy policy</h1>"
           "<p>This is the local backend of Parlivo, the development server that runs on your own computer. "
           "It answers only on this machine (127.0.0.1) and sends nothing to anyone else.</p>"
           "<h2>What it stores</h2><ul>"
           "<li><b>Accounts</b>: an identifier, the kind of sign-in (visitor, phone, Google, Apple), a nickname, "
           "and for phone sign-ins the phone number. A visitor is known only by a digest of its device "
           "identifier.</li>"
           "<li><b>Sign-in tokens</b>, kept only as SHA-256 digests, never in clear; Apple sign-in secrets as "
           "salted PBKDF2 digests.</li>"
           "<li><b>Phone codes</b>, until they are used or expire after ten minutes. They are delivered to the "
           "file outbox.txt in the server's data folder instead of by text message.</li>"
           "<li><b>Records</b> you upload: their names, times and the addresses of their files, and the "
           "<b>uploaded files</b> themselves (recordings and transcripts) in the folder files/.</li>"
           "<li><b>Feedback</b> messages you send, with your account identifier, the app's package name, "
           "version and interface language.</li></ul>"
           "<p>All of it lives in the server's data folder (devserver.sqlite, files/ and outbox.txt), by default "
           "~/.local/share/parlivo-devserver.</p>"
           "<h2>Deleting</h2><p>Deleting your account in the app's settings removes the account, its tokens, "
           "its records, their uploaded files and its feedback from the server. Removing the data folder "
           "removes everything.</p>"
           "<h2>Speech</h2><p>With the offline speech engine your voice never leaves the computer. When the app "
           "is configured with a cloud speech service, audio goes to that service under its own terms.</p>";
}

std::string PrivacyPage() { return Page("Privacy policy", PrivacyPolicyBody()); }

// The link depends on the privacy page being served under /web/privacy.
std::string TermsPage() {
    return Page("Terms of service",
                "<h1>Terms of service</h1>"
                "<p>This local server is provided for running and testing Parlivo on your own computer. It comes "
                "without any warranty: translations may be wrong, recordings may be lost if the data folder is "
                "damaged, and it is not meant to serve other people.</p>"
                "<ul><li>Use it only with recordings you are allowed to make; tell the people you record.</li>"
                "<li>Keep the data folder private: it holds your records and account data.</li>"
                "<li>You may delete your account at any time in the app's settings; see the "
                "<a href=\"/web/privacy\">privacy policy</a> for what that removes.</li></ul>");
}

} // namespace parlivo::devserver
