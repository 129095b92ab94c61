#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "data/LocalData.h"
#include "data/TextLookup.h"
#include "data/UserData.h"
#include "platform/store/Files.h"
#include "support/TestSupport.h"

namespace parlivo::test {

// A fresh profile per test, with the data layer's process-wide state forgotten before
// and after, so no test sees another's caches.
class DataTest : public ::testing::Test {
protected:
    DataTest() { ResetAll(); }
    ~DataTest() override { ResetAll(); }

    static void ResetAll();

    // A fresh process on the same profile: caches gone, files and settings kept.
    void Restart() {
        fixture.ReopenProfile();
        ResetAll();
    }

    std::filesystem::path DataPath(const std::string& name) { return fixture.Profile().DataDir() / name; }
    std::optional<std::string> ReadData(const std::string& name) { return platform::store::ReadFile(DataPath(name)); }
    void WriteData(const std::string& name, const std::string& text) {
        platform::store::WriteFileAtomic(DataPath(name), text);
    }

    PlayerFixture fixture;
};

} // namespace parlivo::test
