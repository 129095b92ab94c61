// Answers of the backend, upload and chat services as the app reads them into its message
// types (what HttpUtils::Post and PostAsync do with a 200's body). The first byte picks
// the message type, the rest is the body.
#include <exception>

#include "FuzzSupport.h"
#include "services/LoginRsp.h"
#include "services/Messages.h"

namespace {
template <typename T>
void Read(const std::string& body) {
    try {
        auto value = parlivo::platform::text::FromJson<T>(body);
        (void)parlivo::platform::text::ToJson(value);
    } catch (const std::exception&) {
        // PostAsync turns this into its Unreadable envelope, Post into no answer
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlivo::services;
    if (size == 0) return 0;
    parlivo::fuzz::QuietLog();
    const std::string body = parlivo::fuzz::Text(data + 1, size - 1);
    switch (data[0] % 7) {
    case 0: Read<LoginRsp>(body); break;
    case 1: Read<SendCodeRsp>(body); break;
    case 2: Read<RevokeAccountRsp>(body); break;
    case 3: Read<OnlineParamRsp>(body); break;
    case 4: Read<AddRecordRsp>(body); break;
    case 5: Read<GetChatGPTRsp>(body); break;
    case 6: Read<UploadFileRsp>(body); break;
    }
    return 0;
}
