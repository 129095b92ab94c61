/*
 * Collects named blocks of bytes through libzip and writes them as one archive at the end. The
 * text and file methods both go through Add, which checks the name and hands libzip its own copy
 * of the bytes. The _zip handle marks the state: it is set while entries may be added and null
 * once Finish has succeeded or failed, after which adding or finishing again throws.
 */
#include "platform/text/ZipWriter.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <zip.h>

namespace parlivo::platform::text {
namespace {

bool IsSafeEntryName(const std::string& name) {
    // The name is later passed as a C string, which an embedded NUL would cut short.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        auto end = name.find('/', start);
        auto part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // "a/../b" is refused at its second part; "a//b" and "a/" are refused for their empty
        // part.
        if (part == ".." || part == "." || part.empty()) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

} // namespace

ZipWriter::ZipWriter(const std::filesystem::path& path) : _path(path) {
    int error = 0;
    _zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!_zip) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        std::string message = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw ZipError("cannot create " + path.string() + ": " + message);
    }
}

ZipWriter::~ZipWriter() {
    if (_zip) zip_discard(_zip);
}

void ZipWriter::Add(const std::string& entryName, std::string data) {
    if (!_zip) throw ZipError("the archive " + _path.string() + " is already finished");
    if (!IsSafeEntryName(entryName)) throw std::invalid_argument("unsafe zip entry name \"" + entryName + "\"");
    // libzip keeps the buffer until the archive is written and frees it then.
    void* buffer = std::malloc(data.size() ? data.size() : 1);
    if (!buffer) throw std::bad_alloc();
    std::memcpy(buffer, data.data(), data.size());
    // The final 1 lets the source free the buffer, which is why it comes from malloc. If no source
    // is made, the buffer still belongs to this method.
    zip_source_t* source = zip_source_buffer(_zip, buffer, data.size(), 1);
    if (!source) {
        std::free(buffer);
        throw ZipError("cannot add " + entryName + ": " + zip_strerror(_zip));
    }
    // A name added before is replaced. The archive takes over the source only on success, so a
    // failure must free it here.
    if (zip_file_add(_zip, entryName.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
        zip_source_free(source);
        throw ZipError("cannot add " + entryName + ": " + zip_strerror(_zip));
    }
}

void ZipWriter::AddText(const std::string& entryName, std::string_view data) { Add(entryName, std::string(data)); }

void ZipWriter::AddFile(const std::string& entryName, const std::filesystem::path& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw ZipError("cannot open " + source.string() + ": " + std::strerror(errno));
    std::string data;
    // The last short read fails yet leaves bytes in gcount: 5000 bytes arrive as 4096, then 904,
    // then 0, which ends the loop.
    char block[4096];
    while (in.read(block, sizeof block) || in.gcount() > 0) data.append(block, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw ZipError("cannot read " + source.string());
    Add(entryName, std::move(data));
}

void ZipWriter::Finish() {
    if (!_zip) throw ZipError("the archive " + _path.string() + " is already finished");
    if (zip_close(_zip) != 0) {
        std::string message = zip_strerror(_zip);
        // A failed zip_close leaves the handle open. Clearing it after the discard keeps the
        // destructor from discarding it twice.
        zip_discard(_zip);
        _zip = nullptr;
        throw ZipError("cannot write " + _path.string() + ": " + message);
    }
    _zip = nullptr;
}

} // namespace parlivo::platform::text
