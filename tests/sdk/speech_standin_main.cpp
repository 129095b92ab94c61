// parlivo-speech-standin SCRIPT.json: runs the loopback stand-in of the cloud speech service
// with a script, prints "PORT <n>" once it listens, serves until its standard input closes,
// then prints what the clients did wrong (one JSON line) and exits 1 when that is not empty.
#include <iostream>
#include <sstream>

#include "platform/store/Files.h"
#include "support/CloudSpeechStandIn.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: parlivo-speech-standin SCRIPT.json\n";
        return 2;
    }
    auto text = parlivo::platform::store::ReadFile(argv[1]);
    if (!text) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    auto script = nlohmann::json::parse(*text, nullptr, false);
    if (script.is_discarded()) {
        std::cerr << argv[1] << " is not JSON\n";
        return 2;
    }
    parlivo::test::CloudSpeechStandIn standIn(script);
    std::cout << "PORT " << standIn.Port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    nlohmann::json report;
    report["problems"] = standIn.Problems();
    report["connections"] = standIn.Connections().size();
    report["syntheses"] = standIn.Syntheses().size();
    std::cout << report.dump() << std::endl;
    return standIn.Problems().empty() ? 0 : 1;
}
