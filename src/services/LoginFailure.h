#pragma once
#include <optional>
#include <string>

#include "platform/Asio.h"

namespace parlivo::services {
// Hands a rejected token (a 401 answer to Post) to GameManager.OnLoginFail on the main
// thread; callable from any thread. signedFor is the user id the refused request was
// signed for (nothing when it went out unsigned): a refusal for a sign-in that is no
// longer the current one is no failure of the current sign-in.
void RaiseLoginFail(const std::optional<std::string>& signedFor);
// On the main thread: completes once a sign-in signs requests, making a visitor sign-in
// when none is recorded or under way (GameManager.AwaitSignIn); false when none could be made.
asio::awaitable<bool> AwaitSignIn();
} // namespace parlivo::services
