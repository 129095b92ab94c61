/*
 * Maps a request path to a file on disk and its content type. Find picks one of two roots from the
 * path's prefix, joins the rest to it, and returns a file only if the result stays under that root
 * and is a regular file.
 */
#include "platform/ui/StaticFiles.h"

#include "platform/store/Resources.h"

namespace parlivo::platform::ui {
namespace {

// Compares the paths as text after folding "." and "..". With root /w, /w/a/../b gives "b" and
// passes, while /w/../x gives "../x" and fails on its first component.
bool Inside(const std::filesystem::path& root, const std::filesystem::path& p) {
    auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

} // namespace

std::optional<StaticFiles::File> StaticFiles::Find(std::string_view path) const {
    std::filesystem::path root;
    std::string rel;
    if (path.rfind("/assets/", 0) == 0) {
        rel = path.substr(8);
        auto top = rel.substr(0, rel.find('/'));
        // Any other top folder leaves root empty, which ends in nullopt below.
        if (top == "USS" || top == "Image" || top == "Images" || top == "Fonts" || top == "i18n") {
            root = store::Resources::Root();
        }
    } else if (!path.empty() && path.front() == '/') {
        // The two pages have plain addresses: the app and its subtitle window.
        rel = path == "/" ? "index.html" : path == "/subtitles" ? "subtitles.html" : std::string(path.substr(1));
        root = _webRoot;
    }
    auto file = root / rel;
    // An absolute rel, as from "//etc/x", replaces root in the join, and Inside then rejects it.
    if (root.empty() || rel.empty() || !Inside(root, file)) return std::nullopt;
    // A name the file system refuses (too long, say) is a file we do not have.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return File{file, ContentType(file)};
}

// The match is case-sensitive, so ".PNG" gets the generic type at the end.
std::string StaticFiles::ContentType(const std::filesystem::path& p) {
    auto ext = p.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".ttf") return "font/ttf";
    if (ext == ".otf") return "font/otf";
    if (ext == ".woff2") return "font/woff2";
    return "application/octet-stream";
}

} // namespace parlivo::platform::ui
