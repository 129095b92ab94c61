/*
 * Finds, downloads, lists and removes model files in a cache laid out as huggingface_hub does it:
 * content in blobs/{etag}, links to it in snapshots/{commit}, and the commit of a branch or tag in
 * refs/{revision}. Fetch checks the names, tries the user folder and the cache, and only then asks
 * the hub through Fetcher: Head for all files, then Download and Link for one file after another,
 * and the ref last. Inside, errors travel as Failure values, which Fetch and Probe turn into a
 * FetchResult. A lock file per blob keeps programs that share the cache from writing the same
 * partial download.
 */
#include "platform/models/ModelStore.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/engine/Log.h"
#include "platform/models/ModelFiles.h"

namespace parlivo::platform::models {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Guards g_userFolder, which SetDefaultUserFolder and DefaultUserFolder may touch from different
// threads.
std::mutex g_userFolderMutex;
fs::path g_userFolder;
std::once_flag g_curlInit;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool Truthy(std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

// The whole text must be a number above zero: "10s" leaves end at the 's' and gives the fallback.
// The test is written !(d > 0) so that NaN falls back as well.
double EnvSeconds(const char* name, double fallback) {
    std::string v = Env(name);
    if (v.empty()) return fallback;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (!end || *end || !(d > 0)) return fallback;
    return d;
}

std::string Trim(std::string s) {
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    // base() of the reverse iterator points just behind the last non-space character, so the erase
    // takes the trailing spaces alone. A text of nothing but spaces is already empty here.
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Accepts lower-case digits only, which is also what HashFile produces, so the two can be compared
// as plain strings.
bool IsHex(std::string_view s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// An etag as the hub's clients store it: without W/ and quotes. Only plain characters may
// become a file name.
std::string NormalizeEtag(std::string raw) {
    raw = Trim(std::move(raw));
    // The prefix has to go first, because the quote test looks at the first character: W/"abc"
    // becomes "abc" with its quotes and then abc.
    if (raw.rfind("W/", 0) == 0) raw.erase(0, 2);
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    return raw;
}
// The etag becomes a file name under blobs and .locks. With neither '.' nor '/' allowed it cannot
// climb out of the folder, nor look like another blob's ".incomplete" partial.
bool SafeEtag(std::string_view etag) {
    return !etag.empty() && etag.size() <= 128 && std::all_of(etag.begin(), etag.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
           });
}

// "openai/whisper-tiny" gives "models--openai--whisper-tiny". The name must have passed
// ValidRepoName: without a '/', npos + 1 wraps to 0 and the whole name would appear twice.
std::string RepoFolderName(const std::string& repo) {
    auto slash = repo.find('/');
    return "models--" + repo.substr(0, slash) + "--" + repo.substr(slash + 1);
}

// Percent-encoding as the hub's clients quote a revision (nothing kept) or a file path ('/' kept).
std::string UrlEncode(std::string_view s, bool keepSlash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Reads the bytes as unsigned, since a negative char would give a negative index into hex
    // below. With keepSlash false "pr/1" becomes "pr%2F1", which keeps a revision within one
    // segment of the URL.
    for (unsigned char c : s) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                     c == '.' || c == '~' || (keepSlash && c == '/');
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The endpoint as it may appear in a log line: without any user:password@.
std::string LoggableUrl(const std::string& url) {
    auto scheme = url.find("://");
    auto at = url.find('@');
    // The '@' counts only when it stands before the first '/' after the scheme, so one inside a
    // path is left alone. The search starts behind "://", whose own slashes would otherwise end
    // the host at once.
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (scheme != std::string::npos && at != std::string::npos && (slash == std::string::npos || at < slash)) {
        return url.substr(0, scheme + 3) + url.substr(at + 1);
    }
    return url;
}

// Decimal units, for messages: 155151741 gives "155.2 MB". Below 100000 bytes it changes to kB, as
// 2500 bytes would otherwise read "0.0 MB"; they read "2.5 kB".
std::string Megabytes(std::uint64_t bytes) {
    char buf[32];
    if (bytes < 100000) {
        std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    }
    return buf;
}

// A link whose blob is gone counts as a missing file, so a damaged snapshot is not taken for a
// complete one. An empty list is satisfied by any existing folder.
bool AllFilesIn(const fs::path& folder, const std::vector<std::string>& files) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    for (auto& f : files) {
        if (!fs::is_regular_file(folder / f, ec)) return false; // follows the snapshot's links
    }
    return true;
}

// Keeps a file that cannot be opened (nullopt) apart from an empty one (an empty string).
std::optional<std::string> ReadSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s;
}

// Writes text to path through a temporary file and a rename, so a reader never sees half of it.
bool WriteFileAtomically(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::path tmp = path;
    // Process id and thread id in the name keep two writers of the same path off each other's
    // temporary file. It lies beside the target because a rename cannot cross file systems.
    tmp += "." + std::to_string(::getpid()) + "." + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        // Buffered text may reach the disk only here, so a full disk shows up at the flush;
        // without the test a cut-off file would be renamed into place.
        if (!out.flush()) return false;
    }
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}

// The commit the cache's refs/{revision} names; a commit hash names itself.
std::optional<std::string> CachedCommit(const fs::path& repoFolder, const std::string& revision) {
    if (IsCommitHash(revision)) return revision;
    auto text = ReadSmallFile(repoFolder / "refs" / revision);
    if (!text) return std::nullopt;
    std::string commit = Trim(*text);
    // What the ref file holds becomes a folder name under snapshots, and other programs write
    // these files too. A text with a '/', a ".." or a character outside the plain set counts as no
    // ref at all.
    if (commit.empty() || !ValidFileName(commit) || commit.find('/') != std::string::npos) return std::nullopt;
    return commit;
}

std::optional<fs::path> FindInCache(const fs::path& cache, const std::string& repo, const std::vector<std::string>& files,
                                    const std::string& revision) {
    // An empty cache path would make the paths below relative to the working directory.
    if (cache.empty()) return std::nullopt;
    fs::path repoFolder = cache / RepoFolderName(repo);
    auto commit = CachedCommit(repoFolder, revision);
    if (!commit) return std::nullopt;
    fs::path snapshot = repoFolder / "snapshots" / *commit;
    if (AllFilesIn(snapshot, files)) return snapshot;
    return std::nullopt;
}

std::optional<fs::path> FindInUserFolder(const fs::path& folder, const std::string& repo,
                                         const std::vector<std::string>& files, const std::string& revision) {
    if (folder.empty()) return std::nullopt;
    auto slash = repo.find('/');
    // The plain layouts DIR/org/name and DIR/name come before the cache layout. A plain folder
    // says nothing of its revision, so it matches whichever one was asked for; revision matters
    // only to the FindInCache below.
    for (const fs::path& candidate : {folder / repo.substr(0, slash) / repo.substr(slash + 1), folder / repo.substr(slash + 1)}) {
        if (AllFilesIn(candidate, files)) return candidate;
    }
    return FindInCache(folder, repo, files, revision);
}

// Because links are followed, two snapshots that share a blob each count it in full, so the sums
// of several snapshots can exceed what the disk holds. A folder that cannot be opened gives 0.
std::uint64_t FolderBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) bytes += fs::file_size(it->path(), ec); // follows the links to blobs
        if (ec) ec.clear();
    }
    return bytes;
}

// The hash the hub states for a blob: SHA-256 of the content for a large (LFS) file, the git
// blob hash (SHA-1 of "blob {size}\0" and the content) for a small one.
enum class HashKind { None, Sha256, GitSha1 };
// The kind is told from the length of the etag alone: 64 hex digits or 40. Anything else gives
// None, and Download then skips the hash comparison.
HashKind HashOf(const std::string& etag) {
    if (IsHex(etag, 64)) return HashKind::Sha256;
    if (IsHex(etag, 40)) return HashKind::GitSha1;
    return HashKind::None;
}

std::optional<std::string> HashFile(const fs::path& path, HashKind kind) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    ::fstat(fd, &st);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, kind == HashKind::Sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
    if (kind == HashKind::GitSha1) {
        std::string prefix = "blob " + std::to_string(st.st_size);
        // The prefix for a 12-byte file is "blob 12" and a NUL, 8 bytes in all. The + 1 may read
        // that NUL, since data() of a std::string is NUL-terminated.
        EVP_DigestUpdate(ctx, prefix.data(), prefix.size() + 1); // with its NUL
    }
    // Reads in pieces of 1 MiB, so the memory needed does not grow with the size of the weights.
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is repeated. Of the other results, 0 ends the file, while
        // a negative one also clears ok, so that the hash of half a file is not returned.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// An exclusive flock on a lock file, the one huggingface_hub's clients take for the same blob.
class BlobLock {
public:
    // The flock belongs to the open file description, so it also goes when the process dies; no
    // stale lock can block a later fetch. The lock file itself is not deleted here.
    ~BlobLock() {
        if (_fd >= 0) ::close(_fd); // releases the lock
    }
    // Waits for the lock; false when cancelled or the lock file cannot be made.
    bool Acquire(const fs::path& path, const std::atomic<bool>* cancel, std::string& error) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664); // group-writable, as huggingface_hub makes it
        if (_fd < 0) {
            error = std::string("cannot open the lock file: ") + std::strerror(errno);
            return false;
        }
        // Tries without blocking and sleeps 50 ms between tries, because a blocking flock would
        // not notice the cancel flag. On a cancel error stays empty, so the caller has to look at
        // the flag itself to tell the two failures apart.
        while (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = std::string("cannot lock: ") + std::strerror(errno);
                return false;
            }
            if (cancel && cancel->load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    int _fd = -1;
};

// Owns an easy handle and its header list. libcurl does not copy the list given with
// CURLOPT_HTTPHEADER, so it has to live until the transfer is over; it is freed with the handle
// here. Copies are forbidden, as both would free the same pointers.
struct Curl {
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    Curl() {
        // curl_easy_init would run the global set-up by itself when it is still missing, which is
        // not thread-safe in each libcurl; call_once lets the first Curl of the program do it
        // alone.
        std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        handle = curl_easy_init();
    }
    ~Curl() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
};

// The headers of the last answer of an exchange (a redirect's headers are dropped when the
// next answer's status line arrives).
struct HeaderSink {
    std::map<std::string, std::string> values;
    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<HeaderSink*>(user);
        // libcurl passes a line with its length and without a terminating NUL.
        std::string line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            self->values.clear();
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            // Header names are case-insensitive, so they are stored in lower case and Get must be
            // asked in lower case. A header that comes twice keeps its last value. The blank line
            // that ends the headers has no colon and is passed over.
            self->values[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
        }
        // A count other than the one passed in would make libcurl abort the transfer.
        return size * count;
    }
    std::string Get(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// Cuts to whole seconds: 2.9 becomes 2. The lower bound matters because 0.5 would become 0, which
// CURLOPT_TIMEOUT takes as "no limit". The upper bound of one day also takes care of an infinite
// value from the environment.
long ClampSeconds(double s) { return static_cast<long>(std::clamp(s, 1.0, 86400.0)); }

// Sets what a HEAD and a download have in common. The header list is only started here: the caller
// may add to c.headers and has to install it with CURLOPT_HTTPHEADER afterwards, or none of these
// headers is sent. url may be a temporary, since libcurl copies string options.
void CommonSetup(Curl& c, const StoreOptions& o, const std::string& url) {
    curl_easy_setopt(c.handle, CURLOPT_URL, url.c_str());
    // Without this libcurl may use signals to time out a name lookup, which does not work in a
    // program with several threads.
    curl_easy_setopt(c.handle, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c.handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(c.handle, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
    curl_easy_setopt(c.handle, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    curl_easy_setopt(c.handle, CURLOPT_USERAGENT, "parlivo/" PARLIVO_VERSION);
    // Takes the limit for a HEAD request but at most 30 seconds: a setting of 10 gives 10, one of
    // 120 gives 30.
    curl_easy_setopt(c.handle, CURLOPT_CONNECTTIMEOUT, std::min(ClampSeconds(o.HeadTimeoutSeconds), 30L));
    // The bytes must arrive as they are stored. A compressed answer would not fit the stated size,
    // the offset of a resume or the checksum.
    c.headers = curl_slist_append(c.headers, "Accept-Encoding: identity");
    if (!o.Token.empty()) {
        // libcurl sends it to the endpoint's host only, not to a host a redirect leads to.
        curl_easy_setopt(c.handle, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(c.handle, CURLOPT_XOAUTH2_BEARER, o.Token.c_str());
    }
}

// Decides between NoNetwork and Failed, and that has consequences: Fetch falls back to a cached
// copy for NoNetwork only. A code added here therefore also widens the cases in which the cached
// copy is used.
bool IsNetworkError(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PEER_FAILED_VERIFICATION:
        return true;
    default:
        return false;
    }
}

// Filled by Head, then read by Download and Link. When exists is false the file is an optional one
// the hub lacks, and etag, size and downloadUrl say nothing. When it is true, etag and commit have
// passed the checks that let them become path names. size stays 0 while sizeKnown is false.
struct FileInfo {
    std::string file;
    bool optional = false;
    bool exists = false;
    std::string etag;
    std::uint64_t size = 0;
    bool sizeKnown = false;
    std::string commit;
    std::string downloadUrl;
};

// The default value, error None, means success, which is why the methods below end with "return
// {}".
struct Failure {
    FetchError error = FetchError::None;
    std::string message;
};

// Shared by the transfers of one fetch.
struct ProgressState {
    std::string repo;
    std::function<void(const FetchProgress&)> callback;
    const std::atomic<bool>* cancel = nullptr;
    std::uint64_t total = 0;
    std::uint64_t done = 0;       // whole files and resumed parts counted so far
    std::uint64_t received = 0;   // bytes received in this fetch, over finished transfers
    Clock::time_point start = Clock::now();
    Clock::time_point lastReport{};
    void Report(const std::string& file, std::uint64_t current, std::uint64_t receivedNow, bool force) {
        if (!callback) return;
        auto now = Clock::now();
        // At most ten calls a second while data flows, as libcurl reports far more often. Fetch
        // forces a report at the start of each file and at the end, so that those are not
        // swallowed.
        if (!force && now - lastReport < std::chrono::milliseconds(100)) return;
        lastReport = now;
        FetchProgress p;
        p.Repo = repo;
        p.File = file;
        // A file whose size the hub did not state adds nothing to total, so the sum could run past
        // it; the minimum keeps Done within Total. With no total at all the plain count is shown.
        p.Done = total > 0 ? std::min(done + current, total) : done + current;
        p.Total = total;
        double seconds = std::chrono::duration<double>(now - start).count();
        // Counts only what this fetch received, as resumed bytes would make the rate too high:
        // 3000000 bytes received in 2 seconds give 1500000, however much was on disk before.
        // During the first 50 ms the rate is 0, because a tiny divisor would give wild values.
        p.BytesPerSecond = seconds > 0.05 ? static_cast<double>(received + receivedNow) / seconds : 0;
        callback(p);
    }
};

// What libcurl's callbacks need for one request; Download makes a new one for each attempt. It
// owns nothing: the descriptor, the file name, the options and the progress belong to the caller
// and must outlive the transfer. have + written is the length of the partial file at any moment.
struct Transfer {
    int fd = -1;
    std::uint64_t have = 0;        // bytes in the partial before this request
    std::uint64_t written = 0;     // bytes written by this request
    std::uint64_t expected = 0;
    bool sizeKnown = false;
    bool statusChecked = false;
    long status = 0;
    bool restarted = false;        // the server ignored Range: written from the start
    int writeErrno = 0;
    bool tooLong = false;
    std::string errorBody;
    CURL* handle = nullptr;
    const StoreOptions* options = nullptr;
    ProgressState* progress = nullptr;
    const std::string* file = nullptr;

    // Returning less than n makes libcurl stop with a write error. The reason is left in
    // writeErrno or tooLong, which Download has to look at before it judges libcurl's own code.
    static size_t OnData(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        // The status is known once the first piece of the body arrives, so it is read here, before
        // a byte is written: it decides whether this body belongs in the file.
        if (!t->statusChecked) {
            t->statusChecked = true;
            curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
            if (t->status == 200 && t->have > 0) {
                // The server sent the whole file instead of the range: start again.
                if (::ftruncate(t->fd, 0) != 0) {
                    t->writeErrno = errno;
                    return 0;
                }
                // The descriptor is open with O_APPEND, so after the truncation the next write
                // lands at offset 0 without a seek.
                t->have = 0;
                t->restarted = true;
            }
        }
        // The body of an error answer is taken but kept out of the file, where a later resume
        // would treat it as model data. Returning n lets the exchange end normally, and Download
        // then judges the status.
        if (t->status != 200 && t->status != 206) {
            if (t->errorBody.size() < 512) t->errorBody.append(data, std::min<size_t>(n, 512));
            return n;
        }
        // Tested before writing, so the excess never reaches the disk: with 100 bytes expected, 60
        // on disk before and 30 written since, a piece of 20 would make 110 and ends the transfer.
        if (t->sizeKnown && t->have + t->written + n > t->expected) {
            t->tooLong = true;
            return 0;
        }
        // WriteFault gets the offset and the length of the coming write; a non-zero result is
        // treated as the errno of a failed one, so ENOSPC from it leads to DiskFull in Download.
        if (t->options->WriteFault) {
            if (int e = t->options->WriteFault(t->have + t->written, n)) {
                t->writeErrno = e;
                return 0;
            }
        }
        size_t off = 0;
        // write may take less than it is given, so the rest is offered again from off. A result of
        // 0, which sets no errno, is treated as a full disk to keep the loop from spinning.
        while (off < n) {
            ssize_t w = ::write(t->fd, data + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                t->writeErrno = w < 0 ? errno : ENOSPC;
                // What was written stays: the partial holds whole bytes up to here.
                t->written += off;
                return 0;
            }
            off += static_cast<size_t>(w);
        }
        t->written += n;
        return n;
    }
    // A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. libcurl goes on calling
    // this while no data arrives, so a cancel is noticed on a stalled connection too.
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(user);
        if (t->progress->cancel && t->progress->cancel->load()) return 1;
        t->progress->Report(*t->file, t->have + t->written, t->written, false);
        return 0;
    }
};

// user must not be null; Head installs this callback only when it was given a flag.
int CancelOnly(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Talks to the hub about one repository at one revision. It keeps a reference to the options, so
// it must not outlive them; Probe and Fetch use it as a local. The names must have passed
// CheckNames, because they go into URLs and paths as they are.
class Fetcher {
public:
    Fetcher(const StoreOptions& options, std::string repo, std::string revision)
        : _o(options), _repo(std::move(repo)), _revision(std::move(revision)) {}

    // How messages name the model: "org/name", or "org/name@v1" for a revision other than main.
    std::string Name() const { return _revision == "main" ? _repo : _repo + "@" + _revision; }

    std::string ResolveUrl(const std::string& file) const {
        std::string endpoint = _o.Endpoint;
        while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
        // The revision has its slashes encoded while the file keeps them: revision "pr/1" and file
        // "a/b.json" end in "/resolve/pr%2F1/a/b.json".
        return endpoint + "/" + _repo + "/resolve/" + UrlEncode(_revision, false) + "/" + UrlEncode(file, true);
    }

    Failure NetworkFailure(CURLcode code, const char* detail) const {
        // libcurl may leave the error buffer empty, and then its general text for the code stands
        // in.
        return {FetchError::NoNetwork, "model " + Name() + ": no network: the hub at " + LoggableUrl(_o.Endpoint) +
                                           " cannot be reached (" + (detail && *detail ? detail : curl_easy_strerror(code)) + ")"};
    }

    // The metadata of one file: a HEAD request that follows the hub's own (relative) redirects
    // but not the one to the file's storage, whose address becomes the download address.
    Failure Head(FileInfo& info, const std::atomic<bool>* cancel = nullptr) const {
        std::string url = ResolveUrl(info.file);
        // At most six requests, so two names that redirect to each other cannot keep it going.
        // Each hop has its own handle and HeaderSink, and no header of an earlier answer carries
        // over.
        for (int hop = 0; hop < 6; ++hop) {
            Curl c;
            HeaderSink sink;
            char errbuf[CURL_ERROR_SIZE] = {0};
            CommonSetup(c, _o, url);
            curl_easy_setopt(c.handle, CURLOPT_NOBODY, 1L);
            // Redirects are not followed by libcurl, because the commit and the linked etag and
            // size come with the hub's own answer; following it to the storage would make
            // HeaderSink drop them.
            curl_easy_setopt(c.handle, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(c.handle, CURLOPT_TIMEOUT, ClampSeconds(_o.HeadTimeoutSeconds));
            curl_easy_setopt(c.handle, CURLOPT_HTTPHEADER, c.headers);
            curl_easy_setopt(c.handle, CURLOPT_HEADERFUNCTION, &HeaderSink::OnHeader);
            curl_easy_setopt(c.handle, CURLOPT_HEADERDATA, &sink);
            curl_easy_setopt(c.handle, CURLOPT_ERRORBUFFER, errbuf);
            if (cancel) {
                curl_easy_setopt(c.handle, CURLOPT_NOPROGRESS, 0L);
                curl_easy_setopt(c.handle, CURLOPT_XFERINFOFUNCTION, &CancelOnly);
                curl_easy_setopt(c.handle, CURLOPT_XFERINFODATA, cancel);
            }
            CURLcode code = curl_easy_perform(c.handle);
            // The flag is looked at once more, so that an abort counts as Cancelled only if a
            // cancel was asked for.
            if (code == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->load()) {
                return {FetchError::Cancelled, "model " + Name() + ": the fetch was cancelled"};
            }
            if (code != CURLE_OK) {
                if (IsNetworkError(code)) return NetworkFailure(code, errbuf);
                return {FetchError::Failed, "model " + Name() + ": asking the hub for " + info.file + " failed (" +
                                                (*errbuf ? errbuf : curl_easy_strerror(code)) + ")"};
            }
            long status = 0;
            curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &status);
            if (status == 401 || status == 403 || status == 404) {
                // An optional file that is absent is a success with exists false. A 401 or 403
                // still fails for it, because neither says that the file does not exist.
                if (info.optional && status == 404) {
                    info.exists = false;
                    info.commit = sink.Get("x-repo-commit");
                    return {};
                }
                return {FetchError::NotAvailable, "model " + Name() + ": " + info.file + " is not available from this hub (" +
                                                      LoggableUrl(_o.Endpoint) + " answered HTTP " + std::to_string(status) + ")"};
            }
            std::string location = sink.Get("location");
            if (status >= 300 && status < 400 && !location.empty()) {
                // CURLINFO_REDIRECT_URL gives the target as an absolute address even when the
                // Location header is relative. The text belongs to the handle, so it is copied
                // into url or downloadUrl before c goes out of scope.
                char* next = nullptr;
                curl_easy_getinfo(c.handle, CURLINFO_REDIRECT_URL, &next);
                if (!next) return {FetchError::Failed, "model " + Name() + ": the hub's redirect for " + info.file + " leads nowhere"};
                if (location.front() == '/') { // the hub's own: a renamed repository
                    url = next;
                    continue;
                }
                info.downloadUrl = next;
            } else if (status == 200) {
                info.downloadUrl = url;
            } else {
                return {FetchError::Failed, "model " + Name() + ": the hub answered HTTP " + std::to_string(status) +
                                                " for " + info.file};
            }
            info.exists = true;
            // The x-linked headers describe the stored file behind a redirect, while etag and
            // content-length describe the answer at hand; so the linked ones win where they are
            // present. The same holds for the size below.
            info.etag = NormalizeEtag(!sink.Get("x-linked-etag").empty() ? sink.Get("x-linked-etag") : sink.Get("etag"));
            std::string size = !sink.Get("x-linked-size").empty() ? sink.Get("x-linked-size") : sink.Get("content-length");
            if (!size.empty()) {
                char* end = nullptr;
                unsigned long long v = std::strtoull(size.c_str(), &end, 10);
                // The number must fill the whole header. Otherwise the size stays unknown, and the
                // checks that compare lengths are left out for this file.
                if (end && !*end) {
                    info.size = v;
                    info.sizeKnown = true;
                }
            }
            info.commit = sink.Get("x-repo-commit");
            // A caller who asked by commit hash already knows the commit, so a hub that does not
            // state it is still usable.
            if (info.commit.empty() && IsCommitHash(_revision)) info.commit = _revision;
            if (!SafeEtag(info.etag)) {
                return {FetchError::Failed, "model " + Name() + ": the hub gave " + info.file + " no usable etag"};
            }
            // The commit names the snapshot folder and is later written to the ref, so nothing is
            // downloaded without one.
            if (!IsCommitHash(info.commit)) {
                return {FetchError::Failed, "model " + Name() + ": the hub gave " + info.file + " no commit"};
            }
            return {};
        }
        return {FetchError::Failed, "model " + Name() + ": too many redirects for " + info.file};
    }

    // Downloads one blob into blobs/{etag} (through {etag}.incomplete) unless it is there.
    Failure Download(const FileInfo& info, const fs::path& repoFolder, const fs::path& locks, ProgressState& progress) {
        // The order here matters: lock, look for the blob, append to the partial, check it, rename
        // it. The final name appears only with that rename, so a blob that exists is taken as
        // complete and is not checked again.
        fs::path blob = repoFolder / "blobs" / info.etag;
        fs::path partial = blob;
        partial += ".incomplete";
        std::error_code ec;
        fs::create_directories(blob.parent_path(), ec);
        if (ec) return {FetchError::Failed, "model " + Name() + ": cannot make " + blob.parent_path().string() + ": " + ec.message()};
        // Held until the method returns, by whichever path. That covers the look for the blob, the
        // appending and the rename, so two fetches of one blob do not append to the same partial
        // file.
        BlobLock lock;
        std::string lockError;
        if (!lock.Acquire(locks / (info.etag + ".lock"), progress.cancel, lockError)) {
            if (progress.cancel && progress.cancel->load()) return Cancelled(info);
            return {FetchError::Failed, "model " + Name() + ": " + info.file + ": " + lockError};
        }
        if (fs::is_regular_file(blob, ec)) { // another program fetched it meanwhile
            progress.done += info.size;
            return {};
        }
        // A negative setting counts as 0: one request and no resume.
        int attemptsLeft = std::max(0, _o.ResumeAttempts);
        bool restartedFromZero = false;
        for (;;) {
            // O_APPEND without O_TRUNC keeps what an earlier attempt or an earlier run left; the
            // size of the file is the offset to resume from.
            int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0) {
                int e = errno;
                if (e == ENOSPC || e == EDQUOT) return DiskFull(info, 0);
                return {FetchError::Failed, "model " + Name() + ": cannot write " + partial.string() + ": " + std::strerror(e)};
            }
            struct stat st {};
            ::fstat(fd, &st);
            Transfer t;
            t.fd = fd;
            t.have = static_cast<std::uint64_t>(st.st_size);
            t.expected = info.size;
            t.sizeKnown = info.sizeKnown;
            t.options = &_o;
            t.progress = &progress;
            t.file = &info.file;
            // A partial longer than the file cannot be its beginning, so it is given up and the
            // request goes out without a Range.
            if (t.sizeKnown && t.have > t.expected) {
                if (::ftruncate(fd, 0) != 0) {}
                t.have = 0;
            }
            CURLcode code = CURLE_OK;
            char errbuf[CURL_ERROR_SIZE] = {0};
            // When all bytes are already there, as after a stop between the last byte and the
            // rename, no request is made and the checksum decides. An empty file of known size 0
            // takes this way too. With an unknown size the hub is always asked.
            bool needed = !(t.sizeKnown && t.have == t.expected);
            if (needed) {
                if (t.have > 0) {
                    Log::Info("model store: resuming " + Name() + " " + info.file + " at " + Megabytes(t.have));
                }
                Curl c;
                t.handle = c.handle;
                CommonSetup(c, _o, info.downloadUrl);
                std::string range;
                // With 1000 bytes on disk this asks for "bytes=1000-". A 206 continues there; a
                // 200 brings the whole file, and OnData empties the partial first.
                if (t.have > 0) {
                    range = "Range: bytes=" + std::to_string(t.have) + "-";
                    c.headers = curl_slist_append(c.headers, range.c_str());
                }
                curl_easy_setopt(c.handle, CURLOPT_HTTPHEADER, c.headers);
                curl_easy_setopt(c.handle, CURLOPT_FOLLOWLOCATION, 1L);
                curl_easy_setopt(c.handle, CURLOPT_MAXREDIRS, 5L);
                // Gives up when less than one byte a second arrives over the stall time. There is
                // no limit on the whole transfer, since large weights on a slow line may rightly
                // take hours.
                curl_easy_setopt(c.handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
                curl_easy_setopt(c.handle, CURLOPT_LOW_SPEED_TIME, ClampSeconds(_o.StallTimeoutSeconds));
                curl_easy_setopt(c.handle, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
                curl_easy_setopt(c.handle, CURLOPT_WRITEDATA, &t);
                curl_easy_setopt(c.handle, CURLOPT_NOPROGRESS, 0L);
                curl_easy_setopt(c.handle, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
                curl_easy_setopt(c.handle, CURLOPT_XFERINFODATA, &t);
                curl_easy_setopt(c.handle, CURLOPT_ERRORBUFFER, errbuf);
                code = curl_easy_perform(c.handle);
                // An answer without a body never reaches OnData, so its status is fetched here;
                // the 416 test below needs it.
                if (!t.statusChecked) curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &t.status);
                progress.received += t.written;
            }
            // Puts the data on disk before the rename below, so that a crash does not leave the
            // final name on missing content. Some file systems report a full disk only at this
            // point. After a turn without a request a failed sync is let pass.
            bool synced = ::fdatasync(fd) == 0 || !needed;
            // Saved at once, because close may overwrite errno.
            int syncErrno = errno;
            ::close(fd);
            std::uint64_t now = t.have + t.written;
            // The local reasons come before libcurl's code: a failed write also shows as a
            // CURLcode and would be reported below as a failed download.
            if (t.writeErrno == ENOSPC || t.writeErrno == EDQUOT || (!synced && (syncErrno == ENOSPC || syncErrno == EDQUOT))) {
                return DiskFull(info, now);
            }
            if (t.writeErrno) {
                return {FetchError::Failed, "model " + Name() + ": cannot write " + partial.string() + ": " + std::strerror(t.writeErrno)};
            }
            if (code == CURLE_ABORTED_BY_CALLBACK && progress.cancel && progress.cancel->load()) return Cancelled(info);
            // Starts over once with a new, empty partial, so the next request carries no Range.
            // The flag stops a server that answers 416 each time from looping here.
            if (t.status == 416 && t.have > 0 && !restartedFromZero) { // the partial is not a prefix the server knows
                restartedFromZero = true;
                fs::remove(partial, ec);
                continue;
            }
            if (needed && code == CURLE_OK && t.status != 200 && t.status != 206 && now == 0) {
                fs::remove(partial, ec); // nothing arrived: no empty partial stays behind
            }
            if (needed && (t.status == 401 || t.status == 403 || t.status == 404)) {
                return {FetchError::NotAvailable, "model " + Name() + ": " + info.file + " is not available from this hub (HTTP " +
                                                      std::to_string(t.status) + " for its download)"};
            }
            if (needed && code == CURLE_OK && t.status != 200 && t.status != 206) {
                return {FetchError::Failed, "model " + Name() + ": the download of " + info.file + " was answered with HTTP " +
                                                std::to_string(t.status)};
            }
            // Has to come before the test for a broken transfer, because OnData's refusal also
            // leaves a code other than CURLE_OK. The partial is removed: its content cannot be
            // right, and a resume would build on it.
            if (t.tooLong) {
                fs::remove(partial, ec);
                return {FetchError::ChecksumMismatch, "model " + Name() + ": " + info.file + " came longer than the hub said (" +
                                                          Megabytes(info.size) + "); the download was removed"};
            }
            // An exchange can end cleanly and still be short: 700 bytes of a known 1000 count as
            // broken. With an unknown size libcurl's code alone decides.
            bool broken = code != CURLE_OK || (t.sizeKnown && now < t.expected);
            if (broken) {
                // Tries again only when this request brought at least one byte, so a dead server
                // is not asked over and over; the short-circuit leaves the count untouched then.
                // With ResumeAttempts 2 there are at most two resumes. The next turn reopens the
                // partial and continues at its end.
                if (t.written > 0 && attemptsLeft-- > 0) {
                    Log::Warning("model store: the download of " + Name() + " " + info.file + " broke at " + Megabytes(now) +
                                 " (" + (*errbuf ? errbuf : curl_easy_strerror(code)) + "), resuming");
                    continue;
                }
                if (code == CURLE_OK || IsNetworkError(code)) {
                    return {FetchError::NoNetwork, "model " + Name() + ": no network: the download of " + info.file + " broke after " +
                                                       Megabytes(now) + " of " + Megabytes(info.size) + " (" +
                                                       (code == CURLE_OK ? "the answer ended early" : (*errbuf ? errbuf : curl_easy_strerror(code))) +
                                                       "); what arrived is kept for a resume"};
                }
                return {FetchError::Failed, "model " + Name() + ": the download of " + info.file + " failed (" +
                                                (*errbuf ? errbuf : curl_easy_strerror(code)) + ")"};
            }
            break;
        }
        HashKind kind = HashOf(info.etag);
        if (kind != HashKind::None) {
            // Reads the file back instead of hashing what arrives, because part of it may come
            // from an earlier run. This covers the resumed bytes as well as the new ones.
            auto got = HashFile(partial, kind);
            if (!got) return {FetchError::Failed, "model " + Name() + ": cannot read back " + partial.string()};
            if (*got != info.etag) {
                // Kept, a wrong partial of full length would skip the request next time and fail
                // the same check for good.
                fs::remove(partial, ec);
                return {FetchError::ChecksumMismatch, "model " + Name() + ": " + info.file + " failed its checksum (" +
                                                          (kind == HashKind::Sha256 ? "SHA-256 " : "git hash ") + got->substr(0, 12) +
                                                          "…, the hub states " + info.etag.substr(0, 12) + "…); the download was removed"};
            }
        }
        // Both names lie in blobs, so the rename is atomic and another program sees either no blob
        // or the whole one.
        fs::rename(partial, blob, ec);
        if (ec) return {FetchError::Failed, "model " + Name() + ": cannot move " + partial.string() + " into the cache: " + ec.message()};
        // Added only now: during the transfer OnProgress reports the current file on top of done,
        // so adding it earlier would count it twice.
        progress.done += info.size;
        return {};
    }

    Failure Link(const FileInfo& info, const fs::path& repoFolder) const {
        fs::path snapshot = repoFolder / "snapshots" / info.commit;
        fs::path target = snapshot / info.file;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        std::string relative;
        // One "../" for the commit folder, one for snapshots and one for each folder in the file's
        // own name: "config.json" gets "../../blobs/{etag}", "a/b.json" gets three. A relative
        // link still works after the cache has been moved.
        for (std::size_t i = 0, depth = 2 + std::count(info.file.begin(), info.file.end(), '/'); i < depth; ++i) relative += "../";
        relative += "blobs/" + info.etag;
        // A link that is already right is left alone, so a repeated fetch does not disturb those
        // who read the snapshot.
        if (fs::is_symlink(target, ec) && fs::read_symlink(target, ec).string() == relative) return {};
        fs::path tmp = target;
        tmp += "." + std::to_string(::getpid()) + "." + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".tmp";
        // create_symlink fails on an existing name, so a leftover of an interrupted run is cleared
        // away first.
        fs::remove(tmp, ec);
        fs::create_symlink(relative, tmp, ec);
        if (ec) {
            // A file system without links: a copy, moved into place whole.
            ec.clear();
            fs::copy_file(repoFolder / "blobs" / info.etag, tmp, fs::copy_options::overwrite_existing, ec);
        }
        // Renaming over the old entry replaces it in one step; removing it first would leave a
        // moment in which the file is missing.
        if (!ec) fs::rename(tmp, target, ec);
        if (ec) {
            fs::remove(tmp, ec);
            return {FetchError::Failed, "model " + Name() + ": cannot place " + info.file + " in the snapshot: " + ec.message()};
        }
        return {};
    }

    Failure DiskFull(const FileInfo& info, std::uint64_t kept) const {
        return {FetchError::DiskFull, "model " + Name() + ": the disk is full: " + info.file + " needs " +
                                          Megabytes(info.size > kept ? info.size - kept : 0) + " more; the " + Megabytes(kept) +
                                          " that arrived are kept for a later resume"};
    }
    Failure Cancelled(const FileInfo& info) const {
        return {FetchError::Cancelled, "model " + Name() + ": the download of " + info.file + " was cancelled; what arrived is kept for a resume"};
    }

private:
    const StoreOptions& _o;
    std::string _repo;
    std::string _revision;
};

// Returns the reason a name is refused, and nullopt when all are good, so a result that tests true
// means failure. It has to run before the names go into a path or URL; Find, Probe and Fetch call
// it first.
std::optional<std::string> CheckNames(const std::string& repo, const std::vector<std::string>& files,
                                      const std::vector<std::string>& optionalFiles, const std::string& revision) {
    if (!ValidRepoName(repo)) return "\"" + repo + "\" is not a model repository name (org/name)";
    if (!ValidRevision(revision)) return "model " + repo + ": \"" + revision + "\" is not a revision";
    for (auto* list : {&files, &optionalFiles}) {
        for (auto& f : *list) {
            if (!ValidFileName(f)) return "model " + repo + ": \"" + f + "\" is not a file name inside a repository";
        }
    }
    return std::nullopt;
}

FetchResult MakeResult(FetchError error, std::string message, fs::path folder = {}) {
    FetchResult r;
    r.Error = error;
    r.Message = std::move(message);
    r.Folder = std::move(folder);
    return r;
}

} // namespace

const char* FetchErrorName(FetchError error) {
    switch (error) {
    case FetchError::None: return "none";
    case FetchError::Offline: return "offline";
    case FetchError::NoNetwork: return "no network";
    case FetchError::NotAvailable: return "not available";
    case FetchError::ChecksumMismatch: return "checksum mismatch";
    case FetchError::DiskFull: return "disk full";
    case FetchError::Cancelled: return "cancelled";
    case FetchError::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new enumerator has no name here.
    return "failed";
}

StoreOptions StoreOptions::FromEnvironment() {
    StoreOptions o;
    if (auto e = Env("HF_ENDPOINT"); !e.empty()) o.Endpoint = e;
    while (o.Endpoint.size() > 1 && o.Endpoint.back() == '/') o.Endpoint.pop_back();
    // The first variable that is set and not empty wins. The two cache variables name the folder
    // itself, while "hub" is added below HF_HOME and "huggingface/hub" below XDG_CACHE_HOME. When
    // none is set HubCache keeps its default, and Fetch refuses to download into an empty path.
    if (auto c = Env("HF_HUB_CACHE"); !c.empty()) {
        o.HubCache = c;
    } else if (auto legacy = Env("HUGGINGFACE_HUB_CACHE"); !legacy.empty()) {
        o.HubCache = legacy;
    } else if (auto home = Env("HF_HOME"); !home.empty()) {
        o.HubCache = fs::path(home) / "hub";
    } else if (auto xdg = Env("XDG_CACHE_HOME"); !xdg.empty()) {
        o.HubCache = fs::path(xdg) / "huggingface" / "hub";
    } else if (auto user = Env("HOME"); !user.empty()) {
        o.HubCache = fs::path(user) / ".cache" / "huggingface" / "hub";
    }
    // Only "1", "true", "yes" and "on", in any case, switch this on; "0" and other texts leave it
    // off.
    o.Offline = Truthy(Env("HF_HUB_OFFLINE"));
    o.Token = Env("HF_TOKEN");
    o.HeadTimeoutSeconds = EnvSeconds("HF_HUB_ETAG_TIMEOUT", 10);
    o.StallTimeoutSeconds = EnvSeconds("HF_HUB_DOWNLOAD_TIMEOUT", 10);
    // Comes from SetDefaultUserFolder, not from the environment, and is copied: options made
    // earlier do not see a later change of the folder.
    o.UserFolder = ModelStore::DefaultUserFolder();
    return o;
}

ModelStore::ModelStore(StoreOptions options) : _options(std::move(options)) {}

void ModelStore::SetDefaultUserFolder(fs::path folder) {
    std::lock_guard lock(g_userFolderMutex);
    g_userFolder = std::move(folder);
}

fs::path ModelStore::DefaultUserFolder() {
    std::lock_guard lock(g_userFolderMutex);
    return g_userFolder;
}

fs::path ModelStore::RepoFolder(const std::string& repo) const { return _options.HubCache / RepoFolderName(repo); }

std::optional<fs::path> ModelStore::Find(const std::string& repo, const std::vector<std::string>& files,
                                         const std::string& revision) const {
    // A refused name looks the same as a model that is not there; Fetch and Probe are the ones
    // that tell the reason. No network is used here.
    if (CheckNames(repo, files, {}, revision)) return std::nullopt;
    if (auto f = FindInUserFolder(_options.UserFolder, repo, files, revision)) return f;
    return FindInCache(_options.HubCache, repo, files, revision);
}

RemoteModel ModelStore::Probe(const std::string& repo, const std::vector<std::string>& files,
                              const std::vector<std::string>& optionalFiles, const std::string& revision) const {
    RemoteModel model;
    if (auto why = CheckNames(repo, files, optionalFiles, revision)) {
        model.Result = MakeResult(FetchError::Failed, *why);
        return model;
    }
    if (_options.Offline) {
        model.Result = MakeResult(FetchError::Offline, "model " + repo + ": the hub is not asked while HF_HUB_OFFLINE is set");
        return model;
    }
    Fetcher fetcher(_options, repo, revision);
    fs::path repoFolder = RepoFolder(repo);
    for (auto* list : {&files, &optionalFiles}) {
        for (auto& f : *list) {
            FileInfo info;
            info.file = f;
            info.optional = list == &optionalFiles;
            // The first failure ends the probe. The entries and sums gathered so far stay in
            // model, so Result has to be looked at before they are used. No cancel flag is passed,
            // so each request runs until its answer or its time limit.
            if (auto failure = fetcher.Head(info); failure.error != FetchError::None) {
                model.Result = MakeResult(failure.error, failure.message);
                return model;
            }
            if (model.Commit.empty()) model.Commit = info.commit;
            RemoteFile r{f, info.exists, info.etag, info.size, false};
            std::error_code ec;
            if (info.exists) {
                // Looks for the blob in the hub cache alone; a copy in the user folder does not
                // count as cached. A size the hub did not state adds 0 to both sums.
                r.Cached = fs::is_regular_file(repoFolder / "blobs" / info.etag, ec);
                model.TotalBytes += info.size;
                if (!r.Cached) model.MissingBytes += info.size;
            }
            model.Files.push_back(std::move(r));
        }
    }
    return model;
}

FetchResult ModelStore::Fetch(const std::string& repo, const std::vector<std::string>& files,
                              const std::vector<std::string>& optionalFiles, const std::string& revision,
                              std::function<void(const FetchProgress&)> progress, const std::atomic<bool>* cancel) {
    // For failures only: it logs the message as a warning and puts it into the result. Successes
    // go through MakeResult or the end of the method.
    auto fail = [&](FetchError error, std::string message) {
        Log::Warning("model store: " + message);
        FetchResult r;
        r.Error = error;
        r.Message = std::move(message);
        return r;
    };
    if (auto why = CheckNames(repo, files, optionalFiles, revision)) return fail(FetchError::Failed, *why);
    Fetcher fetcher(_options, repo, revision);
    // Without any network: the user's folder, then a complete snapshot in the cache (every
    // optional file there, or known to be absent from the hub).
    if (auto f = FindInUserFolder(_options.UserFolder, repo, files, revision)) return MakeResult(FetchError::None, "", *f);
    fs::path repoFolder = RepoFolder(repo);
    auto cached = FindInCache(_options.HubCache, repo, files, revision);
    if (cached) {
        std::error_code ec;
        // An optional file that is missing from the snapshot is settled only if an earlier fetch
        // recorded, under .no_exist and this commit, that the hub lacks it. The snapshot folder's
        // name is the commit.
        bool complete = std::all_of(optionalFiles.begin(), optionalFiles.end(), [&](const std::string& f) {
            return fs::is_regular_file(*cached / f, ec) ||
                   fs::exists(repoFolder / ".no_exist" / cached->filename() / f, ec);
        });
        // A complete copy is returned without asking the hub, so a branch that has moved on there
        // is not noticed. Offline, the required files are enough, as the optional ones cannot be
        // fetched anyway.
        if (complete || _options.Offline) return MakeResult(FetchError::None, "", *cached);
    }
    if (_options.Offline) {
        std::string missing;
        for (auto& f : files) {
            // Each required file is looked up alone, to name the first one that is missing. When
            // the ref or the whole snapshot is absent, that is simply the first of the list.
            if (!FindInCache(_options.HubCache, repo, {f}, revision)) {
                missing = f;
                break;
            }
        }
        return fail(FetchError::Offline, "model " + fetcher.Name() + " is not in the cache and HF_HUB_OFFLINE is set (" +
                                             (missing.empty() ? std::string("not fetched at this revision") : missing + " is missing") + ")");
    }
    if (_options.HubCache.empty()) return fail(FetchError::Failed, "model " + fetcher.Name() + ": no cache folder (set HF_HOME or HOME)");

    std::vector<FileInfo> infos;
    // The hub is asked about all files before the first download. That gives the total for the
    // progress, shows whether all files are of one commit, and finds a missing required file
    // before gigabytes have been fetched.
    for (auto* list : {&files, &optionalFiles}) {
        for (auto& f : *list) {
            FileInfo info;
            info.file = f;
            info.optional = list == &optionalFiles;
            if (cancel && cancel->load()) return fail(FetchError::Cancelled, "model " + fetcher.Name() + ": the fetch was cancelled");
            if (auto failure = fetcher.Head(info, cancel); failure.error != FetchError::None) {
                // cached holds all required files at this point and only lacks word on an optional
                // one, so it is still usable when the hub cannot be reached. Other failures are
                // reported even so.
                if (cached && failure.error == FetchError::NoNetwork) {
                    Log::Warning("model store: " + failure.message + "; using the cached copy");
                    return MakeResult(FetchError::None, "", *cached);
                }
                return fail(failure.error, failure.message);
            }
            infos.push_back(std::move(info));
        }
    }
    std::string commit;
    for (auto& i : infos) {
        if (!i.exists) continue;
        if (commit.empty()) commit = i.commit;
        // A snapshot folder stands for one commit. If the branch moves between two HEAD requests,
        // files of two commits would be mixed in it. Absent optional files have no say.
        if (i.commit != commit) {
            return fail(FetchError::Failed, "model " + fetcher.Name() + ": the repository changed during the fetch; fetch again");
        }
    }
    if (commit.empty()) return fail(FetchError::NotAvailable, "model " + fetcher.Name() + ": no file is available from this hub");

    ProgressState state;
    state.repo = repo;
    state.callback = std::move(progress);
    state.cancel = cancel;
    std::uint64_t missingBytes = 0;
    std::error_code ec;
    for (auto& i : infos) {
        if (!i.exists) continue;
        // Counts the files already cached too: Download adds their size to done at once, so the
        // bar jumps ahead over them. missingBytes below leaves them out and serves the log line.
        state.total += i.size;
        fs::path partial = repoFolder / "blobs" / (i.etag + ".incomplete");
        if (!fs::is_regular_file(repoFolder / "blobs" / i.etag, ec)) missingBytes += i.size;
    }
    fs::path locks = _options.HubCache / ".locks" / RepoFolderName(repo);
    if (missingBytes > 0) {
        Log::Info("model store: fetching " + fetcher.Name() + " (" + Megabytes(missingBytes) + ") from " + LoggableUrl(_options.Endpoint));
    }
    for (auto& i : infos) {
        if (!i.exists) {
            // As huggingface_hub records it: this commit has no such file.
            WriteFileAtomically(repoFolder / ".no_exist" / commit / i.file, "");
            continue;
        }
        // Forced, so that the caller sees the name of each file, even of one that is already
        // cached and sends no progress of its own.
        state.Report(i.file, 0, 0, true);
        if (auto failure = fetcher.Download(i, repoFolder, locks, state); failure.error != FetchError::None) {
            return fail(failure.error, failure.message);
        }
        if (auto failure = fetcher.Link(i, repoFolder); failure.error != FetchError::None) return fail(failure.error, failure.message);
    }
    state.Report(infos.empty() ? std::string() : infos.back().file, 0, 0, true);
    // The ref is written only after all files are in place, so a fetch that breaks off leaves the
    // branch at the commit it had. A commit hash needs no ref, since CachedCommit takes it as its
    // own answer.
    if (!IsCommitHash(revision)) {
        auto current = ReadSmallFile(repoFolder / "refs" / revision);
        if (!current || Trim(*current) != commit) WriteFileAtomically(repoFolder / "refs" / revision, commit);
    }
    FetchResult result;
    result.Folder = repoFolder / "snapshots" / commit;
    result.Downloaded = state.received;
    // A last look through the links: Find uses the same test, so a success here is a model that
    // Find will accept.
    if (!AllFilesIn(result.Folder, files)) {
        return fail(FetchError::Failed, "model " + fetcher.Name() + ": the snapshot is incomplete after the fetch");
    }
    if (state.received > 0) {
        double seconds = std::chrono::duration<double>(Clock::now() - state.start).count();
        char speed[32];
        // The time runs from before the first download and includes the checksums, so this is the
        // rate of the whole fetch. It is logged from 1000000 bytes on.
        std::snprintf(speed, sizeof speed, "%.1f MB/s", seconds > 0 ? static_cast<double>(state.received) / 1e6 / seconds : 0.0);
        Log::Info("model store: " + fetcher.Name() + " ready at " + commit.substr(0, 12) + " (" + Megabytes(state.received) +
                  " received" + (state.received >= 1000000 ? std::string(", ") + speed : std::string()) + ")");
    }
    return result;
}

std::vector<LocalModel> ModelStore::List() const {
    std::vector<LocalModel> out;
    std::error_code ec;
    auto scanCache = [&](const fs::path& cache, bool user) {
        if (cache.empty()) return;
        for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.rfind("models--", 0) != 0 || !it->is_directory(ec)) continue;
            // Eight is the length of "models--". "models--openai--whisper-tiny" leaves
            // "openai--whisper-tiny", which is cut at its first "--" into openai/whisper-tiny.
            // Folders that do not give a valid name are passed over.
            std::string rest = name.substr(8);
            auto sep = rest.find("--");
            if (sep == std::string::npos) continue;
            std::string repo = rest.substr(0, sep) + "/" + rest.substr(sep + 2);
            if (!ValidRepoName(repo)) continue;
            // The refs are turned round, so each snapshot finds its names by commit; two refs to
            // one commit give "main,v1" or the reverse, as the folder is read. Each step has its
            // own error code, so a repository without refs or snapshots does not end the scan of
            // the cache.
            std::map<std::string, std::vector<std::string>> refs; // commit -> ref names
            fs::path refsDir = it->path() / "refs";
            std::error_code rec;
            for (fs::recursive_directory_iterator r(refsDir, rec), rend; !rec && r != rend; r.increment(rec)) {
                if (!r->is_regular_file(rec)) continue;
                // The path below refs is the revision, since a name may hold slashes: the file
                // refs/pr/1 stands for "pr/1". That is also why the walk is recursive.
                if (auto text = ReadSmallFile(r->path())) refs[Trim(*text)].push_back(fs::relative(r->path(), refsDir, rec).string());
            }
            std::error_code sec;
            for (fs::directory_iterator s(it->path() / "snapshots", sec), send; !sec && s != send; s.increment(sec)) {
                if (!s->is_directory(sec)) continue;
                LocalModel m;
                m.Repo = repo;
                std::string commit = s->path().filename().string();
                if (auto f = refs.find(commit); f != refs.end()) {
                    for (auto& r : f->second) m.Revision += (m.Revision.empty() ? "" : ",") + r;
                } else {
                    // A snapshot no ref points to, such as one fetched by hash or left behind when
                    // a branch moved, is listed under its commit.
                    m.Revision = commit;
                }
                m.Folder = s->path();
                m.Bytes = FolderBytes(s->path());
                m.InUserFolder = user;
                out.push_back(std::move(m));
            }
        }
        ec.clear();
    };
    if (!_options.UserFolder.empty()) {
        // DIR/name and DIR/org/name holding a config.json.
        for (fs::directory_iterator it(_options.UserFolder, ec), end; !ec && it != end; it.increment(ec)) {
            // Folders in the cache layout are left to scanCache below, which also knows their
            // revisions.
            if (!it->is_directory(ec) || it->path().filename().string().rfind("models--", 0) == 0) continue;
            std::string first = it->path().filename().string();
            // A folder that holds a config.json is a model itself, and its subfolders are not
            // searched. Otherwise it is taken as an org, and each subfolder with a config.json is
            // listed as org/name.
            if (fs::is_regular_file(it->path() / "config.json", ec)) {
                out.push_back({first, "", it->path(), FolderBytes(it->path()), true});
                continue;
            }
            std::error_code iec;
            for (fs::directory_iterator inner(it->path(), iec), iend; !iec && inner != iend; inner.increment(iec)) {
                if (inner->is_directory(iec) && fs::is_regular_file(inner->path() / "config.json", iec)) {
                    out.push_back({first + "/" + inner->path().filename().string(), "", inner->path(),
                                   FolderBytes(inner->path()), true});
                }
            }
        }
        ec.clear();
        scanCache(_options.UserFolder, true);
    }
    scanCache(_options.HubCache, false);
    std::sort(out.begin(), out.end(), [](const LocalModel& a, const LocalModel& b) {
        // false sorts before true, so the hub cache comes first and the user folder after it.
        return std::tie(a.InUserFolder, a.Repo, a.Revision) < std::tie(b.InUserFolder, b.Repo, b.Revision);
    });
    return out;
}

Result<void> ModelStore::Remove(const std::string& repo) {
    // The name decides what is deleted with all its content, so it is checked before a path is
    // made of it.
    if (!ValidRepoName(repo)) return Error{ErrorKind::Invalid, "\"" + repo + "\" is not a model repository name (org/name)"};
    // An empty cache path would make the folder relative to the working directory.
    if (_options.HubCache.empty()) return Error{ErrorKind::NotFound, "model " + repo + ": no cache folder"};
    // Only the hub cache is touched; a model in the user folder stays. All snapshots and partial
    // downloads of the repository go with the folder.
    fs::path folder = RepoFolder(repo);
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        return Error{ErrorKind::NotFound, "model " + repo + " is not in the cache " + _options.HubCache.string()};
    }
    fs::remove_all(folder, ec);
    if (ec) return Error{ErrorKind::Io, "model " + repo + ": cannot remove " + folder.string() + ": " + ec.message()};
    // The result is not looked at: the model is already gone, and a lock file left behind does no
    // harm to a later fetch.
    fs::remove_all(_options.HubCache / ".locks" / RepoFolderName(repo), ec);
    Log::Info("model store: removed " + repo + " from the cache");
    return {};
}

} // namespace parlivo::platform::models
