#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

extern "C" {
// The callback shape the host library calls with one NUL-terminated UTF-8 JSON text.
typedef void (*ResultCallBack)(const char* resultinfo);
}

namespace parlivo::platform::plugin {

// The host plugin library "plugins" (libplugins.so) and its C entries. The library is
// opened with the dynamic loader; each entry is looked up by name on its first use and
// the address is remembered. Strings go in as NUL-terminated UTF-8 valid for the call
// only; strings coming back are copied and released with free(). Called from the main
// thread only.
class NativePluginProxyImpl {
public:
    // Where the library is looked for: the path set by SetLibraryPath (start-up passes the
    // configuration's "pluginsLibrary"), else $PARLIVO_PLUGINS_LIBRARY, else libplugins.so
    // next to the running program.
    static std::filesystem::path LibraryPath();
    // An empty path restores the default search.
    static void SetLibraryPath(std::filesystem::path path);
    // Tells the library which profile folder its files go in ($PARLIVO_PROFILE, read by the
    // library on each use). Call it before other threads start: it sets the environment.
    static void SetProfileDir(const std::filesystem::path& dir);

    // Opens the library once. The plugin counts as present when the library loads and
    // exports loadPlugin; otherwise the reason is logged and false returned.
    static bool Open();
    static bool IsOpen();
    // Forgets the library and every remembered entry (the library itself stays mapped,
    // since its threads may still run).
    static void Close();

    static void loadPlugin(const std::string& pluginName, std::int32_t tagType, std::int32_t pluginType);
    static void setPluginConfig(const std::string& config);
    static void setSessionCallBack(ResultCallBack callback);
    static void setSocialCallBack(ResultCallBack callback);
    static void setPlatformCallBack(ResultCallBack callback);
    static void setPluginInvokeInterface(ResultCallBack callback);
    // Returns the length the library reports; out receives the library's buffer (or null).
    static std::int32_t ReadAssetsBytes(const std::string& name, char** out);
    static void ReleaseBytes(char* bytes);
    static void userItemsLogin(const std::string& itemJson);
    static void logEvent(std::int32_t logTag, const std::string& eventName, const std::optional<std::string>& args);
    static std::string getPackageName();
    static std::string getVersionName();
    static std::string getVersionCode();
    static std::string getMacAddress();
    static void getSystemContactInfos();
    static bool pipInit(std::int32_t pipContentType, std::int32_t pipSizeType);
    // Whether the host can sign a user in with a platform account (userItemsLogin);
    // false for a library that does not say.
    static bool platformSignInIsSupported();
    static bool pipIsSupported();
    static bool pipIsPlaying();
    static void pipTranslatingText(const std::string& text);
    static void pipAppendText(const std::string& text);
};

} // namespace parlivo::platform::plugin
