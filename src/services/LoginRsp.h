#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/text/Json.h"

namespace parlivo::services {

// The account of a sign-in, as the backend describes it.
struct User {
    std::int32_t id = 0;
    std::optional<std::string> username;
    std::optional<std::string> nickname;
    std::optional<std::string> gender;
    std::optional<std::string> avatar;
    std::optional<std::string> cellphone;
    std::optional<std::string> email;
    std::optional<std::string> email_verified_at;
    std::optional<std::string> state;
    std::optional<std::string> created_at;
    std::optional<std::string> user_id; // signs requests and names the upload queue
    PARLIVO_JSON(User, id, username, nickname, gender, avatar, cellphone, email, email_verified_at, state,
                 created_at, user_id)
};

// The answer of every sign-in endpoint; also what the device keeps across restarts.
struct LoginRsp {
    std::optional<std::string> token_type;
    std::optional<std::string> access_token;
    std::int32_t expires_in = 0;
    std::optional<User> user;
    PARLIVO_JSON(LoginRsp, token_type, access_token, expires_in, user)

    // The user id of this sign-in, "" when it has none.
    std::string UserId() const { return user && user->user_id ? *user->user_id : std::string(); }
    // Whether this is a sign-in at all: a token and a user id. An answer without them (a
    // "{}" from a broken or hostile backend) is a failed sign-in, never one to keep.
    bool Complete() const { return access_token && !access_token->empty() && !UserId().empty(); }
};

} // namespace parlivo::services
