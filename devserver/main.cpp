// parlivo-devserver --port N --data DIR [--config FILE]: the local backend, upload and
// chat services of the app, on loopback.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Backend.h"
#include "HttpServer.h"
#include "platform/Asio.h"
#include "platform/engine/Log.h"
#include "platform/http/HttpClient.h"
#include "services/BackendConfig.h"

using namespace parlivo;

namespace {
// Returns 2 so that main can pass the result straight on; 1 is left for failures after the options
// are read.
int Usage(const char* reason) {
    std::fprintf(stderr, "parlivo-devserver: %s\nusage: parlivo-devserver [--port N] [--data DIR] [--config FILE]\n",
                 reason);
    return 2;
}
} // namespace

int main(int argc, char** argv) {
    int port = 8787;
    std::string dataDir, configFile;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Checked once for all three options, so the ++i in each branch can't run past the last
        // argument.
        if ((a == "--port" || a == "--data" || a == "--config") && i + 1 >= argc) return Usage("option needs a value");
        if (a == "--port") {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            // A non-zero *end means trailing text, so "80x" is refused. Port 0 is accepted and by
            // convention asks the system for a free port.
            if (!end || *end || v < 0 || v > 65535) return Usage("--port needs a port number");
            port = static_cast<int>(v);
        } else if (a == "--data") {
            dataDir = argv[++i];
        } else if (a == "--config") {
            configFile = argv[++i];
        } else if (a == "--help" || a == "-h") {
            // Help that was asked for is a success, so the 2 from Usage is ignored.
            Usage("help");
            return 0;
        } else {
            return Usage(("unknown option " + std::string(a)).c_str());
        }
    }
    if (dataDir.empty()) {
        const char* home = std::getenv("HOME");
        dataDir = std::string(home ? home : ".") + "/.local/share/parlivo-devserver";
    }
    try {
        std::filesystem::path file;
        if (!configFile.empty()) {
            file = configFile;
        } else if (auto found = services::BackendConfig::DefaultFile()) {
            file = *found;
        } else {
            return Usage("no configuration file found (use --config FILE)");
        }
        auto config = services::BackendConfig::LoadFile(file);
        if (config.signText.empty()) return Usage("the configuration has no signing text");
        asio::io_context io;
        devserver::Backend backend({dataDir, config, ""});
        // The callback uses the port actually bound, which differs from the requested one when
        // that was 0. It holds references to backend and dataDir, and both outlive io.run().
        devserver::StartHttpServer(io, "127.0.0.1", static_cast<unsigned short>(port), backend, [&](unsigned short bound) {
            backend.SetPublicAddress("http://127.0.0.1:" + std::to_string(bound));
            std::printf("parlivo-devserver listening on http://127.0.0.1:%u\n", bound);
            // Output to a pipe is buffered in blocks, so without the flush a parent process
            // waiting for this line might not see it.
            std::fflush(stdout);
            platform::Log::Info("devserver listening on 127.0.0.1:" + std::to_string(bound) + ", data in " + dataDir);
        });
        asio::signal_set signals(io, SIGINT, SIGTERM);
        // Stopping the context lets io.run() return, so a signal still leads through the shutdown
        // below.
        signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
        io.run();
        platform::http::HttpClient::Instance().Shutdown();
        platform::Log::Info("devserver stopped");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parlivo-devserver: %s\n", e.what());
        return 1;
    }
    return 0;
}
