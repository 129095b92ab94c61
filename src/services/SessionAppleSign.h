/*
 * Gives the BaseSession sign-in its Apple form: the fields of the session result, the login
 * request body and the API path. ParseSessionResult returns the request through a base pointer, so
 * the virtual Json is what lets its holder serialise the fields declared here.
 */
#pragma once
#include "services/BaseSession.h"

namespace parlivo::services {

struct AppleSessionResult {
    std::optional<std::string> sessionId;
    std::optional<std::string> user_id;
    std::optional<std::string> code;
    std::optional<std::string> user_token;
    std::optional<std::string> nickName;
    PARLIVO_JSON(AppleSessionResult, sessionId, user_id, code, user_token, nickName)
};

class SessionAppleSign : public BaseSession {
public:
    struct LoginReq : BaseLoginReq {
        // Preset, so the request carries this grant type unless code overwrites it; the other
        // fields start out empty.
        std::optional<std::string> grant_type = "appleid";
        std::optional<std::string> username;
        std::optional<std::string> password;
        std::optional<std::string> code;
        std::optional<std::string> nickname;
        std::optional<std::string> pn;
        std::optional<std::string> version;
        std::optional<ClientInfo> client_info;
        PARLIVO_JSON(LoginReq, grant_type, username, password, code, nickname, pn, version, client_info)
        platform::text::OrderedJson Json() const override { return *this; }
    };

    std::shared_ptr<BaseLoginReq> ParseSessionResult() override;
    std::string GetLoginApi() override { return "/api/auth/apple_login"; }
};

} // namespace parlivo::services
