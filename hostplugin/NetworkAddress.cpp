#include <cstdio>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <string>
#include <sys/socket.h>

namespace parlivo::hostplugin {

// The hardware address of the first network interface that is not a loopback one, as
// "AA:BB:CC:DD:EE:FF"; empty when there is none.
std::string FirstHardwareAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string result;
    for (ifaddrs* it = list; it && result.empty(); it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
        if (it->ifa_flags & IFF_LOOPBACK) continue;
        auto* link = reinterpret_cast<sockaddr_ll*>(it->ifa_addr);
        if (link->sll_halen != 6) continue;
        bool allZero = true;
        for (int i = 0; i < 6; ++i) allZero = allZero && link->sll_addr[i] == 0;
        if (allZero) continue;
        char text[18];
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", link->sll_addr[0], link->sll_addr[1],
                      link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
        result = text;
    }
    freeifaddrs(list);
    return result;
}

} // namespace parlivo::hostplugin
