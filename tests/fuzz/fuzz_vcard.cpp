// vCard files as the host plugin reads the contacts.
#include "FuzzSupport.h"
#include "VCard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = parlivo::fuzz::Text(data, size);
    auto contacts = parlivo::hostplugin::ParseVCards(text);
    if (contacts) {
        std::size_t total = 0;
        for (const auto& c : *contacts) total += c.firstname.size() + c.lastname.size() + c.phoneNums.size();
        (void)total;
    }
    return 0;
}
