#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlivo::platform::ui {

// The files the UI host serves: the page from its web folder ("/" is index.html, "/subtitles" the subtitle window's subtitles.html) and, under
// "/assets/", the style sheets, images, fonts and translations of the resources. Nothing
// outside those folders is reachable, whatever the path says.
class StaticFiles {
public:
    struct File {
        std::filesystem::path path;
        std::string contentType;
    };

    explicit StaticFiles(std::filesystem::path webRoot) : _webRoot(std::move(webRoot)) {}

    // The file for a decoded request path (without the query); nothing when there is none.
    std::optional<File> Find(std::string_view path) const;

    static std::string ContentType(const std::filesystem::path& file);

private:
    std::filesystem::path _webRoot;
};

} // namespace parlivo::platform::ui
