#pragma once
// The request and answer messages of the backend, upload and chat endpoints. Members are
// the JSON keys, in the order the peers expect them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/Json.h"

namespace parlivo::services {

struct SendCodeReq {
    std::optional<std::string> cellphone;
    PARLIVO_JSON(SendCodeReq, cellphone)
};

struct SendCodeRsp {
    bool success = false;
    // Only the local backend answers it: the file on this machine its codes are written to
    // instead of a text message.
    std::optional<std::string> outbox;
    PARLIVO_JSON(SendCodeRsp, success, outbox)
};

// Sent inside PhoneLoginReq. AuthVisitorReq has a nested type of the same name with a different
// key, so the two cannot be swapped.
struct ClientInfo {
    std::optional<std::string> user_id;
    PARLIVO_JSON(ClientInfo, user_id)
};

struct PhoneLoginReq {
    // Preset to name the kind of sign-in, so that a caller fills in only the remaining members.
    // The token and visitor requests preset their own value in the same way.
    std::optional<std::string> grant_type = "cellphone";
    std::optional<std::string> cellphone;
    std::optional<std::string> verification_code;
    std::optional<std::string> pn;
    std::optional<std::string> version;
    std::optional<ClientInfo> client_info;
    PARLIVO_JSON(PhoneLoginReq, grant_type, cellphone, verification_code, pn, version, client_info)
};

struct TokenLoginReq {
    std::optional<std::string> grant_type = "access_token";
    std::optional<std::string> access_token;
    std::optional<std::string> username;
    std::optional<std::string> pn;
    std::optional<std::string> version;
    PARLIVO_JSON(TokenLoginReq, grant_type, access_token, username, pn, version)
};

struct AuthVisitorReq {
    // Hides the outer ClientInfo within this struct: a visitor is told apart by an identifier, not
    // by a user_id.
    struct ClientInfo {
        std::optional<std::string> identifier;
        PARLIVO_JSON(ClientInfo, identifier)
    };
    std::optional<std::string> grant_type = "visitor";
    std::optional<std::string> platform;
    std::optional<std::string> pn;
    std::optional<std::string> version;
    std::optional<std::string> access_token;
    std::optional<ClientInfo> client_info;
    PARLIVO_JSON(AuthVisitorReq, grant_type, platform, pn, version, access_token, client_info)
};

// The platform-account sign-ins: the plugin's session result, handed on to the backend.
struct GoogleLoginReq {
    std::optional<std::string> grant_type = "google_login";
    std::optional<std::string> token;
    std::optional<std::string> pn;
    std::optional<std::string> version;
    std::optional<ClientInfo> client_info;
    PARLIVO_JSON(GoogleLoginReq, grant_type, token, pn, version, client_info)
};

struct AppleLoginReq {
    std::optional<std::string> grant_type = "appleid";
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> code;
    std::optional<std::string> nickname;
    std::optional<std::string> pn;
    std::optional<std::string> version;
    std::optional<ClientInfo> client_info;
    PARLIVO_JSON(AppleLoginReq, grant_type, username, password, code, nickname, pn, version, client_info)
};

// A request without members. Its signing text therefore has no "key=value" entries and begins with
// the user id.
struct RevokeAccountReq {
    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& j, const RevokeAccountReq&) {
        // Made an object explicitly, since a JSON value that is never assigned is null and the
        // body would read "null" instead of "{}".
        j = BasicJsonType::object();
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType&, RevokeAccountReq&) {}
};

struct RevokeAccountRsp {
    std::int32_t code = 0;
    std::optional<std::string> message;
    PARLIVO_JSON(RevokeAccountRsp, code, message)
};

struct OnlineParamReq {
    std::optional<std::string> pn;
    // Both members go into the signature as well as the body, like the members of each signed
    // request.
    std::optional<std::string> version;
    PARLIVO_JSON(OnlineParamReq, pn, version)
};

struct OnlineParamRsp {
    std::optional<std::string> key;
    std::optional<std::string> region;
    PARLIVO_JSON(OnlineParamRsp, key, region)
};

struct AddRecordReq {
    std::optional<std::string> name;
    std::optional<std::string> audio_file;
    std::optional<std::string> content_file;
    std::int64_t type = 0;
    std::int64_t start_time = 0;
    std::int64_t end_time = 0;
    // The record's own id (its File, before the upload replaced it by an address): a
    // registration sent again for the same record is recognised as a repeat.
    std::optional<std::string> record_id;
    // The version of the record's message list, from 1. A later version of a registered
    // record replaces its message list (and its audio, when one is named) in the same
    // registration; the same or an earlier one is a repeat. Written only when present: a
    // registration without it is the first and only version, as before versions existed.
    std::optional<std::int64_t> version;

    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& nlohmann_json_j, const AddRecordReq& nlohmann_json_t) {
        nlohmann_json_j = BasicJsonType::object();
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_TO_ONE, name, audio_file, content_file, type, start_time,
                                                 end_time, record_id))
        if (nlohmann_json_t.version) nlohmann_json_j["version"] = *nlohmann_json_t.version;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& nlohmann_json_j, AddRecordReq& nlohmann_json_t) {
        platform::text::json_detail::RequireObject(nlohmann_json_j, "AddRecordReq");
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_FROM_ONE, name, audio_file, content_file, type, start_time,
                                                 end_time, record_id, version))
    }
};

struct AddRecordRsp {
    // The version the backend now keeps of the record; absent from backends without versions.
    std::optional<std::int64_t> version;

    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& j, const AddRecordRsp& v) {
        j = BasicJsonType::object();
        if (v.version) j["version"] = *v.version;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& j, AddRecordRsp& v) {
        platform::text::json_detail::RequireObject(j, "AddRecordRsp");
        platform::text::json_detail::ReadMember(j, "version", v.version);
    }
};

// Used in both directions: as the conversation in GetChatGPTReq and as the reply within a Choice.
struct ChatMessage {
    std::optional<std::string> role;
    std::optional<std::string> content;
    PARLIVO_JSON(ChatMessage, role, content)
};

struct GetChatGPTReq {
    float frequency_penalty = 0;
    float presence_penalty = 0;
    // HttpUtils parses an answer body as one JSON document, which fits an answer that is not
    // streamed.
    bool stream = false;
    std::optional<std::string> model;
    float temperature = 0;
    float top_p = 1;
    std::vector<ChatMessage> messages;
    PARLIVO_JSON(GetChatGPTReq, frequency_penalty, presence_penalty, stream, model, temperature, top_p, messages)
};

struct GetChatGPTRsp {
    struct Choice {
        std::int32_t index = 0;
        ChatMessage message;
        // Kept as raw JSON because its shape is not modelled here; it is null until something is
        // read into it.
        platform::text::OrderedJson logprobs;
        std::optional<std::string> finish_reason;
        PARLIVO_JSON(Choice, index, message, logprobs, finish_reason)
    };
    struct Usage {
        std::int32_t prompt_tokens = 0;
        std::int32_t completion_tokens = 0;
        std::int32_t total_tokens = 0;
        PARLIVO_JSON(Usage, prompt_tokens, completion_tokens, total_tokens)
    };
    // The devserver's note of its local model: its name and what it was doing when the
    // answer was made ("ready", "downloading", "loading", "unavailable").
    struct LocalModel {
        std::optional<std::string> name;
        std::optional<std::string> state;
        PARLIVO_JSON(LocalModel, name, state)
    };
    std::optional<std::string> id;
    std::optional<std::string> objectName; // JSON key "object"
    std::int32_t created = 0;
    std::optional<std::string> model;
    std::vector<Choice> choices;
    Usage usage;
    platform::text::OrderedJson system_fingerprint;
    std::optional<LocalModel> local_model;

    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& j, const GetChatGPTRsp& v) {
        j = BasicJsonType::object();
        j["id"] = v.id;
        j["object"] = v.objectName;
        j["created"] = v.created;
        j["model"] = v.model;
        j["choices"] = v.choices;
        j["usage"] = v.usage;
        j["system_fingerprint"] = v.system_fingerprint;
        if (v.local_model) j["local_model"] = *v.local_model;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& j, GetChatGPTRsp& v) {
        using platform::text::json_detail::ReadMember;
        platform::text::json_detail::RequireObject(j, "GetChatGPTRsp");
        ReadMember(j, "id", v.id);
        ReadMember(j, "object", v.objectName);
        ReadMember(j, "created", v.created);
        ReadMember(j, "model", v.model);
        ReadMember(j, "choices", v.choices);
        ReadMember(j, "usage", v.usage);
        auto it = j.find("system_fingerprint");
        if (it != j.end()) v.system_fingerprint = *it;
        ReadMember(j, "local_model", v.local_model);
    }
};

struct UploadFileRsp {
    // An absent list and an empty one are different states. The upload queue expects one address
    // per file sent, in the order of sending.
    std::optional<std::vector<std::string>> urls;
    PARLIVO_JSON(UploadFileRsp, urls)
};

// One file of a multipart upload: its remote name and its bytes.
struct UploadItem {
    std::string remotePath;
    // Raw bytes held in a string, not text: they may contain zero bytes, so use size() and never a
    // C string length.
    std::string stream;
};

} // namespace parlivo::services
