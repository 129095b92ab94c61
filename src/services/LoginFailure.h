#pragma once

namespace parlivo::services {
// Hands a rejected token (a 401 answer to Post) to GameManager.OnLoginFail on the main
// thread; callable from any thread.
void RaiseLoginFail();
} // namespace parlivo::services
