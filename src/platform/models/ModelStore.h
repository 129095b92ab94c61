#pragma once
// The model store: a model's files fetched by repository name and revision from a model hub
// ({endpoint}/{repo}/resolve/{revision}/{file}), kept in the hub's standard cache layout, as
// huggingface_hub writes it:
//   {cache}/models--{org}--{name}/blobs/{etag}               the files' contents
//   {cache}/models--{org}--{name}/refs/{revision}             the commit a branch or tag named
//   {cache}/models--{org}--{name}/snapshots/{commit}/{file}   -> ../../blobs/{etag} (relative link)
//   {cache}/models--{org}--{name}/.no_exist/{commit}/{file}   a file the hub does not have
//   {cache}/.locks/models--{org}--{name}/{etag}.lock          flock while a blob is fetched
// so a model another tool fetched is used without a download, and what the store fetched is
// read by the other tools. A download goes to blobs/{etag}.incomplete, resumes with HTTP
// Range after a break, is checked against the SHA-256 the hub states (the etag of a large
// file; a small file's etag is its git blob hash, checked too), and only then is renamed into
// blobs and linked into the snapshot. Calls block (libcurl on the calling thread): worker
// threads only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace parlivo::platform::models {

struct StoreOptions {
    std::string Endpoint = "https://huggingface.co"; // HF_ENDPOINT
    std::filesystem::path HubCache;  // $HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub
    bool Offline = false;            // HF_HUB_OFFLINE=1/true
    std::filesystem::path UserFolder; // --models DIR / speech.modelsFolder; empty: none
    std::string Token;               // HF_TOKEN, sent as a bearer token (never logged)
    double HeadTimeoutSeconds = 10;  // HF_HUB_ETAG_TIMEOUT: the answer to a file's metadata request
    double StallTimeoutSeconds = 10; // HF_HUB_DOWNLOAD_TIMEOUT: a download that receives nothing this long breaks
    int ResumeAttempts = 3;          // a download that broke after progress is resumed this often within one fetch
    // Tests: called before each write into a partial download with the file's size so far and
    // the bytes about to be written; a non-zero errno fails the write as the disk would.
    std::function<int(std::uint64_t size, std::size_t bytes)> WriteFault;

    static StoreOptions FromEnvironment(); // reads the variables, and the process default user folder
};

enum class FetchError { None, Offline, NoNetwork, NotAvailable, ChecksumMismatch, DiskFull, Cancelled, Failed };
const char* FetchErrorName(FetchError error);

struct FetchProgress {
    std::string Repo, File;      // the file being downloaded
    std::uint64_t Done = 0, Total = 0; // over all files of the fetch
    double BytesPerSecond = 0;
};

struct FetchResult {
    FetchError Error = FetchError::None;
    std::string Message; // one line naming the model; empty when Ok
    std::filesystem::path Folder;
    std::uint64_t Downloaded = 0; // bytes received in this fetch
    bool Ok() const { return Error == FetchError::None; }
};

struct LocalModel {
    std::string Repo;
    std::string Revision; // the refs naming the snapshot (comma-separated), else its commit; "" in the user folder
    std::filesystem::path Folder;
    std::uint64_t Bytes = 0;
    bool InUserFolder = false;
};

// What the hub says of one file before it is downloaded.
struct RemoteFile {
    std::string File;
    bool Exists = false; // false: an optional file the hub does not have
    std::string Etag;
    std::uint64_t Size = 0;
    bool Cached = false; // its blob is in the cache already
};
struct RemoteModel {
    FetchResult Result; // Error/Message when the hub could not be asked; Folder unused
    std::string Commit;
    std::vector<RemoteFile> Files;
    std::uint64_t TotalBytes = 0;    // of the files that exist
    std::uint64_t MissingBytes = 0;  // of those not yet in the cache (what a fetch downloads)
};

class ModelStore {
public:
    explicit ModelStore(StoreOptions options = StoreOptions::FromEnvironment());
    static void SetDefaultUserFolder(std::filesystem::path folder); // thread-safe; used by FromEnvironment
    static std::filesystem::path DefaultUserFolder();

    const StoreOptions& Options() const { return _options; }

    // A folder holding every named file, found without any network: the user folder
    // (DIR/org/name, DIR/name, or a hub-cache layout inside DIR) or the cache snapshot
    // that refs/{revision} names (a commit-hash revision names its snapshot directly).
    std::optional<std::filesystem::path> Find(const std::string& repo, const std::vector<std::string>& files,
                                              const std::string& revision = "main") const;
    // Downloads what is missing into the cache and returns the snapshot folder. Files in
    // optionalFiles may be absent on the hub (404) without failing the fetch. A model
    // complete in the user folder or the cache is returned without any request.
    FetchResult Fetch(const std::string& repo, const std::vector<std::string>& files,
                      const std::vector<std::string>& optionalFiles = {}, const std::string& revision = "main",
                      std::function<void(const FetchProgress&)> progress = {}, const std::atomic<bool>* cancel = nullptr);
    // The sizes of a model's files, asked of the hub (one HEAD request per file), before a download.
    RemoteModel Probe(const std::string& repo, const std::vector<std::string>& files,
                      const std::vector<std::string>& optionalFiles = {}, const std::string& revision = "main") const;
    std::vector<LocalModel> List() const;  // models in the cache (and the user folder)
    // The cache's copy only. Invalid for a name that is not a repository, NotFound when the
    // cache has no copy, Io when it cannot be deleted.
    Result<void> Remove(const std::string& repo);

    // models--{org}--{name} in the cache.
    std::filesystem::path RepoFolder(const std::string& repo) const;

private:
    StoreOptions _options;
};

} // namespace parlivo::platform::models
