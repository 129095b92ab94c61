// The line a screen shows for a failed request: each way an exchange fails by name, a
// refusal by its status, in both interface languages, never the transport's own words.
#include <gtest/gtest.h>

#include "screens/RequestFailure.h"
#include "ui/Lang.h"
#include "unit/ui/UiFixture.h"

namespace parlivo::test {
namespace {

using screens::RequestFailure;
namespace code = services::HttpErrorCode;

struct Case {
    const char* what;
    std::int32_t errorCode;
    services::HttpFailureDetail failure;
    const char* en; // empty: the caller's own line
    const char* zh;
};

services::HttpFailureDetail Unreachable() {
    services::HttpFailureDetail f;
    f.unreachable = true;
    return f;
}

services::HttpFailureDetail Status(int status) {
    services::HttpFailureDetail f;
    f.status = status;
    return f;
}

const Case kCases[] = {
    {"no connection", code::RequestError, Unreachable(), "Cannot reach the server. Check the connection and try again.",
     "无法连接服务器，请检查网络后重试。"},
    // The detail counts a time-out as unreachable; the code says which it was.
    {"no answer in time", code::Timeout, Unreachable(), "The server did not answer in time. Please try again.",
     "服务器未及时响应，请重试。"},
    {"an unreadable answer", code::Unreadable, {}, "The server's answer could not be read. Please try again later.",
     "无法读取服务器的响应，请稍后再试。"},
    {"a server error", code::RequestError, Status(503), "The server had a problem (status 503). Please try again later.",
     "服务器出现问题（状态码 503），请稍后再试。"},
    {"a refusal", code::RequestError, Status(403), "The server refused the request (status 403).", "服务器拒绝了请求（状态码 403）。"},
    {"no reason given", code::NoAnswer, {}, "", ""},
};

using RequestFailureLine = UiFixture;

TEST_F(RequestFailureLine, EachFailureReadsInTheInterfaceLanguage) {
    for (const char* lang : {"en", "zh"}) {
        ASSERT_TRUE(ui::Lang::SwitchLanguage(lang, false));
        for (const auto& c : kCases) {
            std::string expected = std::string(lang) == "en" ? c.en : c.zh;
            if (expected.empty()) expected = "otherwise";
            EXPECT_EQ(RequestFailure::Line(c.errorCode, c.failure, "otherwise"), expected) << lang << ": " << c.what;
        }
    }
    ui::Lang::SwitchLanguage("en", false);
}

// What became of the exchange is said only when it failed; an answer that came and was read
// leaves the refusal to the screen, which may know the backend's reason for it.
TEST_F(RequestFailureLine, AnAnswerThatCameIsNoExchangeFailure) {
    EXPECT_FALSE(RequestFailure::ExchangeLine(code::RequestError, Status(429)));
    EXPECT_FALSE(RequestFailure::ExchangeLine(code::Ok, {}));
    EXPECT_TRUE(RequestFailure::ExchangeLine(code::Timeout, Unreachable()));
    services::HttpResponse<int> envelope;
    envelope.errorCode = code::Unreadable;
    envelope.exception = services::HttpError{"[json.exception.parse_error.101] at line 1"};
    EXPECT_EQ(RequestFailure::Line(envelope, "otherwise"), "The server's answer could not be read. Please try again later.");
}

} // namespace
} // namespace parlivo::test
