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
    struct LoginReq : BaseLoginReq, AppleLoginReq {
        platform::text::OrderedJson Json() const override { return static_cast<const AppleLoginReq&>(*this); }
    };

    std::shared_ptr<BaseLoginReq> ParseSessionResult() override;
    std::string GetLoginApi() override { return "/api/auth/apple_login"; }
};

} // namespace parlivo::services
