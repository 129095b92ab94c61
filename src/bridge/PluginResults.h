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

// Values of SessionResultCode; only kSessionResultSuccess is a success.
enum SessionRetCode : std::int32_t {
    kSessionResultSuccess = 11000,
    kSessionResultCancel = 11001,
    kSessionResultFail = 11002,
    kSessionResultSwitchAccount = 11003,
    kSessionResultDefaultCallBack = 11004,
    kSessionResultBing = 11005,
    kSessionResultBingSuccess = 11006,
    kSessionResultBegin = 11007,
};

// The two values of PlatformResultCode the app acts on; every other code is ignored.
enum PlatformRetCode : std::int32_t {
    kPlatformGetContactsSuccess = 25,
    kPlatformGetContactsFail = 26,
};

struct BaseSessionResult {
    std::string sessionId; // the decimal session id
    PARLIVO_JSON(BaseSessionResult, sessionId)
};

// A sign-in answer; T is the session's own answer type (at least BaseSessionResult).
template <typename T>
struct SessionResult {
    std::int32_t SessionResultCode = 0;
    std::string msg;
    T sessionInfo;
    PARLIVO_JSON(SessionResult, SessionResultCode, msg, sessionInfo)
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
