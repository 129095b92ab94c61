#pragma once
// What passes across the host plugin boundary: its configuration file and the JSON
// answers of its callbacks. Keys are the member names.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/Json.h"

namespace parlivo::bridge {

struct PluginConfigItem {
    std::string name;
    std::string type; // a decimal integer, the plugin's type number
    PARLIVO_JSON(PluginConfigItem, name, type)
};

struct PluginConfig {
    std::vector<PluginConfigItem> plugins;
    PARLIVO_JSON(PluginConfig, plugins)
};

// The sign-in answers (SessionRetCode, BaseSessionResult, SessionResult) live with the
// sessions in services/BaseSession.h.

// The two values of PlatformResultCode the app acts on; every other code is ignored.
enum PlatformRetCode : std::int32_t {
    kPlatformGetContactsSuccess = 25,
    kPlatformGetContactsFail = 26,
};

struct BasePlatformResult {
    std::int32_t PlatformResultCode = 0;
    std::string msg;
    PARLIVO_JSON(BasePlatformResult, PlatformResultCode, msg)
};

struct ContactListResult {
    struct ContactInfo {
        std::string firstname;
        std::string lastname;
        std::vector<std::string> phoneNums;
        PARLIVO_JSON(ContactInfo, firstname, lastname, phoneNums)
    };

    std::int32_t PlatformResultCode = 0;
    std::string msg;
    bool isParsed = false;
    std::optional<std::string> url; // the contact list as the text of a JSON array
    std::vector<ContactInfo> contactList;
    PARLIVO_JSON(ContactListResult, PlatformResultCode, msg, isParsed, url, contactList)
};

} // namespace parlivo::bridge
