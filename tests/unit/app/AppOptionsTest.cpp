/*
 * Checks that a models folder given on the command line reaches the parsed options and, once
 * services are configured, the model store's defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AppOptions.h"
#include "app/Startup.h"
#include "platform/models/ModelStore.h"

using namespace parlivo;

namespace {
// Builds argv as main would receive it, program name first. The pointers refer into args, which
// must not grow after they are taken. A refused command line gives nullopt and puts its reason in
// error.
std::optional<app::AppOptions> Parse(std::vector<std::string> args, std::string& error) {
    args.insert(args.begin(), "parlivo");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    auto options = app::ParseAppOptions(static_cast<int>(argv.size()), argv.data());
    if (!options) {
        error = options.ErrorText();
        return std::nullopt;
    }
    return *std::move(options);
}
} // namespace

TEST(AppOptions, TheModelsFolderIsTheStoresUserFolder) {
    std::string error;
    auto o = Parse({"--models", "/data/models", "--headless"}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->modelsFolder, "/data/models");
    // The flag without a folder is refused, and the error names the flag.
    EXPECT_FALSE(Parse({"--models"}, error));
    EXPECT_NE(error.find("--models"), std::string::npos);
    auto t = Parse({"transcribe", "--pair", "en-US,de-DE", "--models", "m", "a.wav"}, error);
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(t->modelsFolder, "m");
    EXPECT_NE(app::AppUsage().find("--models DIR"), std::string::npos);

    o->mic.clear(); // no audio devices in this test
    auto configured = app::ConfigureServices(*o);
    ASSERT_TRUE(configured) << configured.ErrorText();
    EXPECT_EQ(platform::models::ModelStore::DefaultUserFolder(), std::filesystem::path("/data/models"));
    EXPECT_EQ(platform::models::StoreOptions::FromEnvironment().UserFolder, std::filesystem::path("/data/models"));
    // The default outlives this test, so it is emptied again.
    platform::models::ModelStore::SetDefaultUserFolder({});
}
