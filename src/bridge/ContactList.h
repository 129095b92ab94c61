#pragma once
#include <functional>
#include <optional>

#include "bridge/PluginResults.h"
#include "platform/Asio.h"

namespace parlivo::bridge {

using ContactListCallback = std::function<void(std::optional<ContactListResult>)>;

// The pending contact-list request's step, which the plugin's platform answer invokes on
// the main thread (GameManager.onContactList refers to it).
inline ContactListCallback onContactList;

// The phone's contact list: asks the plugin and completes with the list (code 25) or with
// nothing (code 26). onContactList is the slot the platform answer invokes; a newer request
// takes it over and completes the older one with nothing. Without the plugin the request
// completes with nothing after PluginProxy::NoPluginAnswerTimeLimit. Main thread only.
asio::awaitable<std::optional<ContactListResult>> RequestContactList(ContactListCallback& onContactList);

} // namespace parlivo::bridge
