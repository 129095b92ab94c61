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
    struct LoginReq : BaseLoginReq, GoogleLoginReq {
        platform::text::OrderedJson Json() const override { return static_cast<const GoogleLoginReq&>(*this); }
    };

    std::shared_ptr<BaseLoginReq> ParseSessionResult() override;
    std::string GetLoginApi() override { return "/api/auth/google/token_signin"; }
};

} // namespace parlivo::services
