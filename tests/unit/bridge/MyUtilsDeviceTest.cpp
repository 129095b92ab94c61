/*
 * Checks how clipboard, sharing and address opening travel from MyUtils to whichever device is
 * attached, and what the caller sees when none is. A fake device records what it is handed and can
 * be told to refuse a share. The attached device is shared by the whole process, so the fixture
 * resets it after each test. File provider addresses, which need no device, are checked last.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/MyUtils.h"
#include "bridge/PluginProxy.h"
#include "platform/engine/DeviceServices.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using bridge::MyUtils;
using platform::engine::DeviceResult;
using platform::engine::DeviceServices;
using platform::engine::ShareRequest;

class FakeDevice : public DeviceServices {
public:
    DeviceResult CopyToClipboard(const std::string& text) override {
        clipboard = text;
        return {};
    }
    DeviceResult ShareFile(const ShareRequest& request) override {
        // Recorded before the refusal, so a refused request still counts as one that reached the
        // device.
        shared.push_back(request);
        if (refuse) return platform::Error{platform::ErrorKind::Unavailable, "the page closed"};
        return {};
    }
    DeviceResult OpenUrl(const std::string& url) override {
        opened = url;
        return {};
    }
    std::string SystemLanguage() override { return "zh-CN"; }
    DeviceResult KeepScreenOn(bool) override { return {}; }

    std::string clipboard;
    std::vector<ShareRequest> shared;
    std::string opened;
    bool refuse = false;
};

class MyUtilsDevice : public ::testing::Test {
protected:
    // Detaches the fake even when a failed assertion ends the test early.
    ~MyUtilsDevice() override { DeviceServices::ResetForTests(); }
    // Two bytes are enough, since the tests check how the archive is handed over and not what it
    // holds.
    std::string MakeZip() {
        auto path = (dir / "a_export.zip").string();
        std::ofstream(path) << "PK";
        return path;
    }
    TempDir dir;
};

TEST_F(MyUtilsDevice, WithoutADeviceEachCallLogsOneLineAndReportsIt) {
    LogCapture log;
    auto device = DeviceServices::Current();
    // With nothing attached, Current still gives an object, whose calls report an error, so
    // callers need no null check.
    ASSERT_NE(device, nullptr);
    auto result = device->CopyToClipboard("secret-free text");
    EXPECT_FALSE(result);
    EXPECT_EQ(result.ErrorText(), "no device is attached");
    EXPECT_FALSE(device->OpenUrl("https://example.invalid/x?token=abc"));
    EXPECT_EQ(log.Count("no device is attached", true), 2);
    // The failed opening is logged without the query part of the address.
    EXPECT_FALSE(log.Has("token=abc"));

    MyUtils::CopyToClipboard("hello");
    EXPECT_FALSE(log.Has("Text copied to clipboard"));
    EXPECT_TRUE(log.Has("Text not copied to clipboard: no device is attached"));
}

TEST_F(MyUtilsDevice, AttachedDeviceReceivesTheClipboardText) {
    auto fake = std::make_shared<FakeDevice>();
    DeviceServices::Attach(fake);
    LogCapture log;
    MyUtils::CopyToClipboard("你好 world");
    EXPECT_EQ(fake->clipboard, "你好 world");
    // Length is counted in UTF-8 bytes: two Chinese characters of 3 bytes, a space and 5 letters
    // make 12.
    EXPECT_TRUE(log.Has("Text copied to clipboard: 12 bytes"));
    EXPECT_FALSE(log.Has("你好 world")) << "the copied text is not logged";
    EXPECT_EQ(DeviceServices::Current()->SystemLanguage(), "zh-CN");
    // Attaching null detaches the fake.
    DeviceServices::Attach(nullptr);
    EXPECT_NE(DeviceServices::Current(), fake);
}

TEST_F(MyUtilsDevice, ExportZipFileHandsTheArchiveToTheShareSheet) {
    auto fake = std::make_shared<FakeDevice>();
    DeviceServices::Attach(fake);
    auto zip = MakeZip();
    LogCapture log;
    MyUtils::ExportZipFile(zip);
    ASSERT_EQ(fake->shared.size(), 1u);
    auto& request = fake->shared[0];
    EXPECT_EQ(request.path, zip);
    EXPECT_EQ(request.mimeType, "application/zip");
    EXPECT_EQ(request.subject, "Export Record");
    EXPECT_EQ(request.text, "Export Record:");
    EXPECT_EQ(request.title, "Share via");
    // These progress lines have to appear in the log as text, the misspelt-looking numbers
    // included.
    for (const char* line : {"ExportZipFile:", "ExportZipFile1:content://", "ExportZipFile2", "ExportZipFile3",
                             "ExportZipFile Success"}) {
        EXPECT_TRUE(log.Has(line)) << line;
    }
}

TEST_F(MyUtilsDevice, ExportZipFileFailuresReachTheCaller) {
    auto zip = MakeZip();
    // Clipboard failures are merely logged, but a failed export throws, and the device's reason is
    // part of the message.
    try {
        MyUtils::ExportZipFile(zip);
        FAIL() << "shared without a device";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no device is attached"), std::string::npos);
    }
    auto fake = std::make_shared<FakeDevice>();
    fake->refuse = true;
    DeviceServices::Attach(fake);
    LogCapture log;
    EXPECT_THROW(MyUtils::ExportZipFile(zip), std::runtime_error);
    EXPECT_FALSE(log.Has("ExportZipFile Success"));
    EXPECT_THROW(MyUtils::ExportZipFile((dir / "missing.zip").string()), std::runtime_error);
    // The one entry is the refused share; the missing file was turned down before the device was
    // asked.
    EXPECT_EQ(fake->shared.size(), 1u);
}

TEST_F(MyUtilsDevice, FileProviderPathIsRelativeToTheDataFolder) {
    auto profile = platform::store::Profile::Open(dir / "profile");
    auto path = (profile->DataDir() / "record_history" / "x_export.zip").string();
    // Without a host plugin the app reports its fallback package id.
    std::string authority = "content://" + bridge::PluginProxy::getPackageName() + ".fileprovider/files/";
    // Below the data folder the subfolders are kept; a path elsewhere is cut down to its file
    // name.
    EXPECT_EQ(MyUtils::GetFileProviderPath(path), authority + "record_history/x_export.zip");
    EXPECT_EQ(MyUtils::GetFileProviderPath("/elsewhere/y.zip"), authority + "y.zip");
}

} // namespace
} // namespace parlivo::test
