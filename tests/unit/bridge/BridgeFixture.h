#pragma once
// A player with the bridge started with or without the built host plugin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/GameManager.h"
#include "bridge/PluginProxy.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/engine/SceneObject.h"
#include "platform/plugin/NativePluginProxyImpl.h"
#include "platform/store/Files.h"
#include "services/ScreenNotice.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

namespace parlivo::test {

// Without PARLIVO_BUILD_DIR the library is looked for in bin below the working directory. Whether
// the file exists is not checked here.
inline std::filesystem::path BuiltPluginLibrary() {
    const char* build = std::getenv("PARLIVO_BUILD_DIR");
    return std::filesystem::path(build ? build : ".") / "bin" / "libplugins.so";
}

// A file that cannot be opened gives an empty list, the same as an empty file. A line that is not
// valid JSON makes parse throw.
inline std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The proxy, the toast hook and the contact callback outlive a fixture, so they are
        // cleared here as well as in TearDown; neither end relies on the other test having done
        // it.
        bridge::PluginProxy::ResetForTesting();
        services::ScreenNotice::ShowToastHook = nullptr;
        app::GameManager::Instance().onContactList = nullptr;
        _config = _dir / "plugins.json";
        trace = _dir / "trace.jsonl";
        events = _dir / "events.jsonl";
        _env.Set("PARLIVO_PLUGINS_CONFIG", _config.string());
        WriteConfig({});
    }

    void TearDown() override {
        // Let late answers of the plugin's thread reach the queue before the player goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.Player().StepFrame();
        bridge::PluginProxy::ResetForTesting();
        services::ScreenNotice::ShowToastHook = nullptr;
        app::GameManager::Instance().onContactList = nullptr;
        platform::plugin::NativePluginProxyImpl::SetLibraryPath({});
    }

    // The host plugin's configuration; trace and events files are always set.
    void WriteConfig(nlohmann::json config) {
        // Indexing by name turns the null value that SetUp passes into an object. An array or a
        // number would throw here instead.
        config["traceFile"] = trace.string();
        config["eventsFile"] = events.string();
        // Unlike the two paths above, an assetsDir given by the test is kept.
        if (!config.contains("assetsDir")) config["assetsDir"] = Fixture("bridge/plugin-assets").string();
        platform::store::WriteFileAtomic(_config, config.dump());
    }

    void StartWithPlugin() {
        platform::plugin::NativePluginProxyImpl::SetLibraryPath(BuiltPluginLibrary());
        Start();
        // A failed ASSERT leaves only this function; the calling test runs on unless it checks for
        // the failure itself.
        ASSERT_TRUE(bridge::PluginProxy::hasPluginImpl()) << "built library at " << BuiltPluginLibrary();
    }

    void StartWithoutPlugin() {
        // Nothing creates the absent folder, so there is no library to load at this path.
        platform::plugin::NativePluginProxyImpl::SetLibraryPath(_dir / "absent" / "libplugins.so");
        Start();
        ASSERT_FALSE(bridge::PluginProxy::hasPluginImpl());
    }

    // Starts the bridge with whatever library path start-up has set.
    void StartAsConfigured() { Start(); }

    std::vector<nlohmann::json> Trace() const { return ReadJsonLines(trace); }

    // Steps frames until done holds; a lost answer fails instead of hanging. The manual clock
    // stands still meanwhile: the plugin's thread answers in real time, and the no-answer
    // limit must not pass while its answer is on the way, however slow the machine is.
    bool StepUntil(const std::function<bool()>& done, double seconds = 10.0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            f.Player().StepFrame(0.0);
        }
        return true;
    }

    // Declared first and so destroyed last, after the player, the profile and the log capture.
    TempDir _dir;
    PlayerFixture f;
    LogCapture log;
    std::filesystem::path trace;
    std::filesystem::path events;

private:
    void Start() {
        auto* object = platform::engine::SceneObject::Create("Plugins");
        object->AddComponent<bridge::PluginProxy>();
    }

    std::filesystem::path _config;
    // Declared last and so destroyed first: the environment is put back before the folder holding
    // the configuration file is removed.
    ScopedEnv _env;
};

// Awaits the contact list into *out.
inline asio::awaitable<void> FetchContacts(std::optional<std::optional<bridge::ContactListResult>>* out) {
    *out = co_await app::GameManager::Instance().AsyncGetContactList();
}

} // namespace parlivo::test
