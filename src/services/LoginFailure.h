#pragma once
#include "platform/Asio.h"

namespace parlivo::services {
// Hands a rejected token (a 401 answer to Post) to GameManager.OnLoginFail on the main
// thread; callable from any thread.
void RaiseLoginFail();
// On the main thread: completes once a sign-in signs requests, making a visitor sign-in
// when none is recorded or under way (GameManager.AwaitSignIn); false when none could be made.
asio::awaitable<bool> AwaitSignIn();
} // namespace parlivo::services
