/*
 * Answers HTTP requests on loopback as a model hub would, from an in-memory table of repositories
 * and files. The acceptor runs Serve on a thread per connection: it reads one request head, logs
 * it, looks the file up and copies it under _mutex, then answers from the copy with the lock
 * released, so a slow body holds up neither tests nor other connections. The outcomes are tried in
 * a fixed order: rename, missing file, forced status, redirect to storage, range error, body.
 * Tests change the table and read the request log under the same mutex.
 */
#include "support/HubStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace parlivo::test {
namespace {

// Hashes prefix and data as one message without joining them in memory. The result is lowercase
// hex, two characters per byte, so SHA-256 gives 64 and SHA-1 gives 40.
std::string Digest(const EVP_MD* md, const std::string& prefix, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, prefix.data(), prefix.size());
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        // High four bits first: a byte 0xaf becomes "af".
        s += hex[out[i] >> 4];
        s += hex[out[i] & 15];
    }
    return s;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Turns "a%20b" into "a b". A '%' with fewer than two characters after it is copied as it stands,
// and so is '+'.
std::string UrlDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false result instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string HubStandIn::Sha256(const std::string& data) { return Digest(EVP_sha256(), "", data); }
// Git hashes a blob behind a header of its size and a zero byte: "hello" is hashed as "blob 5",
// NUL, "hello". The NUL is pushed separately because a string built from a literal would stop at
// it.
std::string HubStandIn::GitBlobSha1(const std::string& data) {
    std::string prefix = "blob " + std::to_string(data.size());
    prefix.push_back('\0');
    return Digest(EVP_sha1(), prefix, data);
}

// The acceptor may call Serve as soon as it is constructed; being the last member, it starts when
// the mutex and the tables already exist.
HubStandIn::HubStandIn() : _acceptor([this](int client) { Serve(client); }) {}

HubStandIn::~HubStandIn() = default;

void HubStandIn::Add(const std::string& repo, const std::string& file, HubFile content) {
    std::lock_guard lock(_mutex);
    _repos[repo][file] = std::move(content);
}

void HubStandIn::Rename(const std::string& from, const std::string& to) {
    std::lock_guard lock(_mutex);
    _renames[from] = to;
}

// change runs with _mutex held, so it must not call a method here that locks it again. An unknown
// repo or file is created empty, and an answer already under way keeps its own copy.
void HubStandIn::Update(const std::string& repo, const std::string& file, const std::function<void(HubFile&)>& change) {
    std::lock_guard lock(_mutex);
    change(_repos[repo][file]);
}

// Depends on the name alone, so the commit stays the same when files change. Serve builds the same
// string when it checks a revision; the two must stay equal.
std::string HubStandIn::Commit(const std::string& repo) const { return GitBlobSha1("commit of " + repo); }

// Hashes content even when served is set, which lets a test deliver bytes that do not match their
// etag. Throws std::out_of_range for an unknown repo or file.
std::string HubStandIn::Etag(const std::string& repo, const std::string& file) const {
    std::lock_guard lock(_mutex);
    const HubFile& f = _repos.at(repo).at(file);
    return f.lfs ? Sha256(f.content) : GitBlobSha1(f.content);
}

std::vector<HubStandIn::Request> HubStandIn::Requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

// Compares against the decoded path; an empty suffix matches every request of that method.
std::size_t HubStandIn::Count(const std::string& method, const std::string& suffix) const {
    std::lock_guard lock(_mutex);
    return static_cast<std::size_t>(std::count_if(_requests.begin(), _requests.end(), [&](const Request& r) {
        return r.method == method && r.path.size() >= suffix.size() &&
               r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0;
    }));
}

void HubStandIn::ClearRequests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
}

void HubStandIn::Serve(int client) {
    std::string data;
    // A head may arrive in several reads. A client that closes early or sends nothing for five
    // seconds is dropped without an answer or a log entry.
    while (data.find("\r\n\r\n") == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        char buf[8192];
        ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::read(client, buf, sizeof buf) : -1;
        if (n <= 0) {
            ::close(client);
            return;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    Request r;
    auto lineEnd = data.find("\r\n");
    std::string line = data.substr(0, lineEnd);
    auto s1 = line.find(' ');
    auto s2 = line.find(' ', s1 + 1);
    r.method = line.substr(0, s1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which leaves "/a". Decoding comes before
    // the split into parts, so an encoded slash separates parts too.
    r.path = UrlDecode(line.substr(s1 + 1, s2 - s1 - 1));
    for (std::size_t pos = lineEnd + 2; pos < data.find("\r\n\r\n");) {
        auto eol = data.find("\r\n", pos);
        std::string h = data.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        // Header names are case-insensitive in HTTP, so they are compared in lower case.
        std::string name = Lower(h.substr(0, colon));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "range") r.range = value;
        if (name == "authorization") r.authorization = value;
    }

    auto reply = [&](int status, const std::string& reason, const std::vector<std::string>& headers, const std::string& body) {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
        for (auto& h : headers) out += h + "\r\n";
        // The length is that of body even for HEAD, which gets the headers a GET would but no
        // body.
        out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (r.method != "HEAD") out += body;
        SendAll(client, out.data(), out.size());
    };

    // /{org}/{name}/resolve/{revision}/{file} or /storage/{etag}
    HubFile file;
    std::string repo, etag, renamedTo, fileName;
    bool found = false, storage = false;
    {
        std::lock_guard lock(_mutex);
        _requests.push_back(r);
        std::vector<std::string> parts;
        for (std::size_t start = 1; start <= r.path.size();) {
            auto slash = r.path.find('/', start);
            if (slash == std::string::npos) slash = r.path.size();
            parts.push_back(r.path.substr(start, slash - start));
            start = slash + 1;
        }
        if (parts.size() == 2 && parts[0] == "storage") {
            storage = true;
            // The address holds only an etag, so it is found by hashing the stored files. If
            // several have the same content, the last in map order supplies the settings.
            for (auto& [name, files] : _repos) {
                for (auto& [fname, f] : files) {
                    std::string e = f.lfs ? Sha256(f.content) : GitBlobSha1(f.content);
                    if (e == parts[1]) {
                        file = f;
                        repo = name;
                        fileName = fname;
                        etag = e;
                        found = true;
                    }
                }
            }
        } else if (parts.size() >= 5 && parts[2] == "resolve") {
            repo = parts[0] + "/" + parts[1];
            std::string path;
            for (std::size_t i = 4; i < parts.size(); ++i) path += (path.empty() ? "" : "/") + parts[i];
            // Checked before the table, so a renamed repository redirects even if files are still
            // stored under its old name.
            if (auto renamed = _renames.find(repo); renamed != _renames.end()) {
                // Keeps the rest of the path: with "old/m" renamed to "new/m",
                // "/old/m/resolve/main/f" becomes "/new/m/resolve/main/f".
                renamedTo = "/" + renamed->second + r.path.substr(repo.size() + 1);
            } else if (auto it = _repos.find(repo);
                       it != _repos.end() && (parts[3] == "main" || parts[3] == GitBlobSha1("commit of " + repo))) {
                if (auto f = it->second.find(path); f != it->second.end()) {
                    file = f->second;
                    fileName = path;
                    found = true;
                    etag = file.lfs ? Sha256(file.content) : GitBlobSha1(file.content);
                }
            }
        }
        // A broken answer counts down as it is sent (a redirect is not the file's answer).
        if (found && r.method == "GET" && (storage || !file.redirect) && file.dropTimes > 0) {
            _repos[repo][fileName].dropTimes--;
        }
    }
    if (!renamedTo.empty()) {
        reply(307, "Temporary Redirect", {"Location: " + renamedTo}, "");
        ::close(client);
        return;
    }
    if (!found) {
        reply(404, "Not Found", {"X-Error-Code: EntryNotFound"}, "Entry not found");
        ::close(client);
        return;
    }
    std::string commit = Commit(repo);
    // Applies at both the resolve and the storage address, and comes before the redirect, so a
    // refused file never sends the client on to storage.
    if (file.status) {
        reply(file.status, "Refused", {}, "refused");
        ::close(client);
        return;
    }
    if (!storage && file.redirect) {
        // The real hub: a 302 to the storage, whose own headers are not the file's.
        reply(302, "Found",
              {"Location: " + Endpoint() + "/storage/" + etag, "X-Linked-Etag: \"" + etag + "\"",
               "X-Linked-Size: " + std::to_string(file.content.size()), "X-Repo-Commit: " + commit,
               "ETag: \"" + GitBlobSha1("pointer " + etag) + "\""},
              "");
        ::close(client);
        return;
    }
    const std::string& body = file.served.empty() ? file.content : file.served;
    std::uint64_t from = 0;
    if (!r.range.empty() && !file.ignoreRange && r.range.rfind("bytes=", 0) == 0) {
        // stoull stops at the '-', so "bytes=100-" gives 100 and an end position, if there is one,
        // is ignored.
        from = std::stoull(r.range.substr(6));
        if (from >= body.size()) {
            reply(416, "Range Not Satisfiable", {"Content-Range: bytes */" + std::to_string(body.size())}, "");
            ::close(client);
            return;
        }
    }
    std::vector<std::string> headers = {"Content-Type: application/octet-stream", "Accept-Ranges: bytes",
                                        "X-Repo-Commit: " + commit};
    if (!storage) headers.push_back("ETag: \"" + etag + "\"");
    int status = 200;
    // A range from 0 is answered as 200 with the whole body. From 100 of 1000 bytes, the header
    // reads "bytes 100-999/1000" and the length is 900.
    if (from > 0) {
        status = 206;
        headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                          std::to_string(body.size()));
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n";
    for (auto& h : headers) head += h + "\r\n";
    head += "Content-Length: " + std::to_string(body.size() - from) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(client, head.data(), head.size()) || r.method == "HEAD") {
        ::close(client);
        return;
    }
    // file was copied before the countdown, so with dropTimes 1 the stored count is now 0 while
    // this answer still breaks.
    bool drop = r.method == "GET" && file.dropTimes > 0; // (the count was taken down above)
    // dropAfter counts from the range start: from 100 with dropAfter 50, sending ends at 150. The
    // announced length still covers the full remainder, which is how the client can tell the body
    // was cut.
    std::uint64_t end = drop ? std::min<std::uint64_t>(from + file.dropAfter, body.size()) : body.size();
    // Checking Stopping between pieces keeps a slow answer from holding up the acceptor's
    // destructor, which joins this thread.
    for (std::uint64_t pos = from; pos < end && !_acceptor.Stopping();) {
        std::uint64_t n = std::min<std::uint64_t>(16384, end - pos);
        if (!SendAll(client, body.data() + pos, n)) break;
        pos += n;
        if (file.chunkDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(file.chunkDelayMs));
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}

} // namespace parlivo::test
