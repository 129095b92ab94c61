#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace parlivo::app {

// The command line of `parlivo`. Every layer reads what it needs from here; nothing else
// parses argv.
struct AppOptions {
    std::string command;         // "" for the app, "transcribe" for a command-line session
    std::string profileDir;      // --profile DIR (empty: the default profile folder)
    std::string configFile;      // --config FILE
    std::string backend;         // --backend http://HOST:PORT
    int uiPort = 0;              // --ui-port N (0: the configured port)
    std::string uiListen;        // --ui-listen ADDR (empty: loopback)
    bool newPairingCode = false; // --new-pairing-code: replace the kept pairing code
    bool openBrowser = true;     // --no-browser turns it off
    std::string mic = "page";    // --mic page|pulse|FILE.wav
    std::string speaker = "page"; // --speaker page|pulse|none
    bool micRealtime = true;     // a WAV microphone plays in real time; --mic-fast as fast as frames run
    std::string engine;          // --engine offline|scripted (empty: follow the online parameters)
    std::string script;          // --script FILE
    std::string modelsFolder;    // --models DIR: speech models kept there are used without network
    double quitAfter = 0;        // --quit-after SECONDS (0: run until asked to stop)
    bool headless = false;       // --headless: no UI host
    bool verbose = false;        // --verbose: every log line on the terminal, not only warnings and errors
    // transcribe
    std::vector<std::string> pair; // --pair LOCALE,LOCALE
    bool speak = false;            // --speak
    std::vector<std::string> positional;

    bool showVersion = false;
    bool showHelp = false;
};

// Parses argv; a bad command line gives an Invalid error with a one-line reason.
platform::Result<AppOptions> ParseAppOptions(int argc, char** argv);
std::string AppUsage();

// The options of this run (set once by the program's entry).
const AppOptions& Options();
void SetOptions(AppOptions options);

} // namespace parlivo::app
