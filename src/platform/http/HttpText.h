#pragma once
#include <string>
#include <string_view>

namespace parlivo::platform::http {

// The text parts of an incoming HTTP request, shared by the UI host and the local backend.

// %XX escapes and '+' (a space in forms and queries) decoded; a malformed escape stays as
// it is.
std::string UrlDecode(std::string_view text);

// The decoded value of the first parameter called name in a query ("a=1&b=2", without the
// "?") or a form body; "" when absent.
std::string QueryValue(std::string_view query, std::string_view name);

// The value of the first cookie called name in a Cookie header; "" when absent.
std::string CookieValue(std::string_view header, std::string_view name);

// Compares a secret a client presented with the expected one in time that does not depend
// on where they differ. An empty secret never matches.
bool SameSecret(std::string_view given, std::string_view expected);

} // namespace parlivo::platform::http
