#pragma once
// A loopback stand-in for a model hub (huggingface.co's file protocol): HEAD and GET of
// /{org}/{name}/resolve/{revision}/{file} with ETag, X-Repo-Commit, Content-Length and Range,
// either answered directly (as the read-only cache here does) or with a 302 to a storage
// address carrying X-Linked-Etag and X-Linked-Size (as the real hub does for large files).
// Faults per file: a status (401/403/404), a connection dropped after some bytes, content
// that is not what the etag states, a slow answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackAcceptor.h"

namespace parlivo::test {

struct HubFile {
    std::string content;
    bool lfs = true;        // etag: the content's SHA-256 (a large file); else its git blob hash
    bool redirect = false;  // answer with a 302 to /storage/{etag}, as the real hub does for LFS files
    int status = 0;         // non-zero: every request for it is answered with this status
    std::string served;     // non-empty: sent instead of content (the etag still states content's hash)
    std::uint64_t dropAfter = 0; // with dropTimes: the connection closes once this many bytes of the body are sent
    int dropTimes = 0;      // how many GETs are broken that way
    int chunkDelayMs = 0;   // a pause after every 16 KiB sent
    bool ignoreRange = false; // answer 200 with the whole file to a Range request
};

class HubStandIn {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string range;
        std::string authorization;
    };

    HubStandIn();
    ~HubStandIn();
    HubStandIn(const HubStandIn&) = delete;
    HubStandIn& operator=(const HubStandIn&) = delete;

    // Serves file of repo at the commit of the repo's "main" branch (and at that commit).
    void Add(const std::string& repo, const std::string& file, HubFile content);
    // Requests for from are redirected (a relative 307, as the hub does for a renamed repository) to to.
    void Rename(const std::string& from, const std::string& to);
    // Changes a file's faults in place.
    void Update(const std::string& repo, const std::string& file, const std::function<void(HubFile&)>& change);
    std::string Commit(const std::string& repo) const;
    std::string Etag(const std::string& repo, const std::string& file) const;
    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(Port()); }
    int Port() const { return _acceptor.Port(); }

    std::vector<Request> Requests() const;
    // Requests of method whose path ends with suffix.
    std::size_t Count(const std::string& method, const std::string& suffix = "") const;
    void ClearRequests();

    static std::string Sha256(const std::string& data);
    static std::string GitBlobSha1(const std::string& data);

private:
    void Serve(int client);
    mutable std::mutex _mutex;
    std::map<std::string, std::map<std::string, HubFile>> _repos; // repo -> file -> content
    std::map<std::string, std::string> _renames;
    std::vector<Request> _requests;
    LoopbackAcceptor _acceptor; // last: it stops the connections before the rest goes
};

} // namespace parlivo::test
