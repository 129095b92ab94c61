/*
 * Supplies the Google variant of a BaseSession sign-in: the session result, the request built from
 * it and the path it goes to. The request is handled as a BaseLoginReq, with Json producing the
 * full body.
 */
#pragma once
#include "services/BaseSession.h"

namespace parlivo::services {

struct GoogleSessionResult {
    std::optional<std::string> sessionId;
    std::optional<std::string> token;
    std::optional<std::string> name;
    std::optional<std::string> pn;
    std::optional<std::string> version;
    PARLIVO_JSON(GoogleSessionResult, sessionId, token, name, pn, version)
};

class SessionGoogle : public BaseSession {
public:
    struct LoginReq : BaseLoginReq {
        // The one field with a default; a new request has no token until something sets it.
        std::optional<std::string> grant_type = "google_login";
        std::optional<std::string> token;
        std::optional<std::string> pn;
        std::optional<std::string> version;
        std::optional<ClientInfo> client_info;
        PARLIVO_JSON(LoginReq, grant_type, token, pn, version, client_info)
        platform::text::OrderedJson Json() const override { return *this; }
    };

    std::shared_ptr<BaseLoginReq> ParseSessionResult() override;
    std::string GetLoginApi() override { return "/api/auth/google/token_signin"; }
};

} // namespace parlivo::services
