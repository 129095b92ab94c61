#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

typedef struct zip zip_t;

namespace parlivo::platform::text {

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes a ZIP archive (libzip, deflate, UTF-8 entry names). Entries are collected and the
// archive is written by Finish, which reports a failed write. An archive never finished is
// discarded: an earlier file at the path stays as it was.
class ZipWriter {
public:
    // Throws ZipError when the file cannot be created.
    explicit ZipWriter(const std::filesystem::path& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Entry names are relative ("notes.txt", "a/b.txt"); absolute names and ".." parts are
    // refused (std::invalid_argument), so the archive cannot write outside a folder it is
    // unpacked into.
    void AddText(const std::string& entryName, std::string_view data);
    // Copies the file's bytes now; throws ZipError naming the file when it cannot be read,
    // and the entries added before stay.
    void AddFile(const std::string& entryName, const std::filesystem::path& source);
    // Writes the archive; throws ZipError on failure.
    void Finish();

    const std::filesystem::path& Path() const { return _path; }

private:
    void Add(const std::string& entryName, std::string data);

    std::filesystem::path _path;
    zip_t* _zip = nullptr;
};

} // namespace parlivo::platform::text
