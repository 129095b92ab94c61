/*
 * Writes and reads whole files, checks file names and creates private folders. WriteFileAtomic
 * fills a temporary file, flushes it, runs the optional hook, renames it and then syncs the
 * folder; that order is what protects the old content. A failed write throws, whereas a failed
 * read gives an empty optional.
 */
#include "platform/store/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace parlivo::platform::store {
namespace {

std::runtime_error SystemError(const std::string& what, const std::filesystem::path& path, int err) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

std::string RandomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s(8, '0');
    for (auto& c : s) c = digits[rng() % 16];
    return s;
}

} // namespace

void WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                     const std::function<void()>& beforeRename) {
    auto folder = path.parent_path();
    // A bare name such as a.txt has no parent. The temporary file shares the target's folder
    // because rename cannot cross file systems.
    if (folder.empty()) folder = ".";
    auto temp = folder / ("." + path.filename().string() + ".tmp-" + RandomSuffix());
    // O_EXCL refuses a name that already exists, so two writers never share a temporary file.
    // After the rename the target has this file's mode, not its earlier one.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw SystemError("cannot create", temp, errno);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close and unlink may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw SystemError("cannot write", path, err);
        }
        // A write may take fewer bytes than asked: 4 of 10 leaves 6 for the next round.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw SystemError("cannot flush", path, err);
    }
    if (beforeRename) {
        try {
            beforeRename();
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw SystemError("cannot replace", path, err);
    }
    // The new name is recorded in the folder, which needs its own sync for the rename to survive a
    // power cut.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    try {
        // A read error (a folder opens like a file) throws out of the stream buffer.
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        // An empty file gives an empty string, which differs from nothing.
        return content;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

bool IsPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

void CreatePrivateDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    // Existing folders keep their mode here, so the chmod below is what narrows the last one.
    std::filesystem::create_directories(path, ec);
    if (ec) throw std::runtime_error("cannot create folder " + path.string() + ": " + ec.message());
    ::chmod(path.c_str(), 0700);
}

} // namespace parlivo::platform::store
