// The model store against a loopback stand-in hub (tests/support/HubStandIn), pointed at
// with HF_ENDPOINT and a fresh HF_HUB_CACHE; one test asks the real endpoint and skips when
// it cannot be reached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "support/HubStandIn.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace parlivo::platform::models;
using parlivo::test::HubFile;
using parlivo::test::HubStandIn;
using parlivo::test::LogCapture;
using parlivo::test::ScopedEnv;
using parlivo::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The hub cache spells the slash as two dashes, so this id is the folder
// models--acme--whisper-mini. RepoFolder() and several tests write that form out by hand, so they
// must change along with it.
const std::string Repo = "acme/whisper-mini";

// The same size and seed give the same bytes on every run, because mt19937's sequence is fixed by
// the standard. A test can therefore call Bytes(1000, 3) twice, once to serve and once to compare.
std::string Bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// A file that cannot be opened reads as an empty string, so comparing it with non-empty content
// fails without a separate existence check.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lfs flag decides which hash names the blob: SHA-256 of the content when set, the git blob
// SHA-1 when not. With redirect set, the bytes are fetched from a /storage/ path instead of the
// first URL.
HubFile File(std::string content, bool lfs, bool redirect = false) {
    HubFile f;
    f.content = std::move(content);
    f.lfs = lfs;
    f.redirect = redirect;
    return f;
}

// An empty message fails too, so an error that explains nothing cannot pass as one line.
bool OneLine(const std::string& s) { return !s.empty() && s.find('\n') == std::string::npos; }

// Each test gets a fresh fixture, with its own folder, hub and environment. Members are destroyed
// in reverse order, so env goes before the hub and the folder that its variables point at.
class ModelStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.Set("HF_ENDPOINT", hub.Endpoint());
        env.Set("HF_HUB_CACHE", (dir / "hub").string());
        // Values from the developer's shell would otherwise reach StoreOptions::FromEnvironment():
        // an offline flag would stop the downloads, and a token would change the requests.
        env.Unset("HF_HOME");
        env.Unset("HF_HUB_OFFLINE");
        env.Unset("HF_TOKEN");
        env.Set("HF_HUB_ETAG_TIMEOUT", "5");
        env.Set("HF_HUB_DOWNLOAD_TIMEOUT", "5");
        // The default user folder is shared by the whole process. Without this reset, a folder set
        // by another test could serve the model and no request would reach the hub.
        ModelStore::SetDefaultUserFolder({});
        config = "{\"model_type\": \"whisper\"}";
        // 300000 bytes leave room for the breaks at 50000, 100000 and 120000 used below, and
        // exceed the 192 KiB (196608 bytes) tmpfs of the full-disk test.
        weights = Bytes(300000, 7);
        hub.Add(Repo, "config.json", File(config, false));
        hub.Add(Repo, "model.safetensors", File(weights, true, true));
    }
    // Reads the environment at the time of the call, so a test must set its variables first. With
    // no resume attempts, a dropped connection ends the Fetch, which lets a test look at the
    // partial file before fetching again.
    StoreOptions Options() {
        auto o = StoreOptions::FromEnvironment();
        o.ResumeAttempts = 0;
        return o;
    }
    fs::path Cache() const { return dir / "hub"; }
    fs::path RepoFolder() const { return Cache() / "models--acme--whisper-mini"; }
    // An unfinished download lies beside the finished blobs under its etag plus a suffix, so a
    // later Fetch can find it by etag and continue it.
    fs::path Partial(const std::string& file) { return RepoFolder() / "blobs" / (hub.Etag(Repo, file) + ".incomplete"); }
    std::size_t Gets() const { return hub.Count("GET"); }

    TempDir dir;
    HubStandIn hub;
    ScopedEnv env;
    std::string config, weights;
    const std::vector<std::string> files = {"config.json", "model.safetensors"};
};

} // namespace

TEST_F(ModelStoreTest, FetchWritesTheHubCacheLayout) {
    ModelStore store(Options());
    EXPECT_EQ(store.Options().Endpoint, hub.Endpoint()) << "HF_ENDPOINT";
    std::vector<FetchProgress> seen;
    auto r = store.Fetch(Repo, files, {}, "main", [&](const FetchProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(r.Ok()) << r.Message;
    std::string commit = hub.Commit(Repo);
    EXPECT_EQ(r.Folder, RepoFolder() / "snapshots" / commit);
    EXPECT_EQ(ReadAll(RepoFolder() / "refs" / "main"), commit) << "refs/main holds the commit, as huggingface_hub writes it";
    // Each snapshot file is a relative link to its blob, named by the etag.
    std::string sha = HubStandIn::Sha256(weights);
    EXPECT_EQ(fs::read_symlink(r.Folder / "model.safetensors").string(), "../../blobs/" + sha);
    EXPECT_EQ(fs::read_symlink(r.Folder / "config.json").string(), "../../blobs/" + HubStandIn::GitBlobSha1(config));
    EXPECT_EQ(ReadAll(r.Folder / "model.safetensors"), weights);
    EXPECT_EQ(ReadAll(r.Folder / "config.json"), config);
    EXPECT_FALSE(fs::exists(Partial("model.safetensors")));
    ASSERT_FALSE(seen.empty());
    // Progress counts across all the requested files, not per file: 300000 bytes of weights and 25
    // of config give a Total of 300025.
    EXPECT_EQ(seen.back().Total, weights.size() + config.size());
    EXPECT_EQ(seen.back().Done, seen.back().Total);
    EXPECT_EQ(seen.back().Repo, Repo);
    EXPECT_EQ(r.Downloaded, weights.size() + config.size());

    // Found again without the network, and fetched again without a request.
    hub.ClearRequests();
    auto found = store.Find(Repo, files);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, r.Folder);
    EXPECT_EQ(store.Find(Repo, files, commit), r.Folder) << "a commit revision names its snapshot";
    auto again = store.Fetch(Repo, files);
    // Once every file is present under refs/main, Fetch asks the hub nothing, which also means it
    // does not look for a newer commit on main.
    ASSERT_TRUE(again.Ok()) << again.Message;
    EXPECT_EQ(hub.Requests().size(), 0u);

    auto list = store.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Repo, Repo);
    EXPECT_EQ(list[0].Revision, "main");
    EXPECT_EQ(list[0].Bytes, weights.size() + config.size());
}

// Links are relative to the folder they lie in. A file directly in snapshots/<commit> climbs two
// levels to reach blobs; one in its onnx subfolder climbs three.
TEST_F(ModelStoreTest, NestedFilesLinkToTheBlobsFromTheirDepthAndRenamedReposAreFollowed) {
    hub.Add(Repo, "onnx/encoder.onnx", File(Bytes(1000, 3), true));
    hub.Rename("acme/old-name", Repo);
    ModelStore store(Options());
    auto r = store.Fetch("acme/old-name", {"onnx/encoder.onnx"});
    ASSERT_TRUE(r.Ok()) << r.Message;
    fs::path link = r.Folder / "onnx" / "encoder.onnx";
    EXPECT_EQ(fs::read_symlink(link).string(), "../../../blobs/" + hub.Etag(Repo, "onnx/encoder.onnx"));
    EXPECT_EQ(ReadAll(link), Bytes(1000, 3));
}

TEST_F(ModelStoreTest, ADirectAnswerWithTheEtagWorksAsWellAsTheRedirect) {
    hub.Update(Repo, "model.safetensors", [](HubFile& f) { f.redirect = false; });
    ModelStore store(Options());
    auto r = store.Fetch(Repo, files);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(ReadAll(r.Folder / "model.safetensors"), weights);
    // The hub itself sent the bytes: no request went to the storage path that a redirect would
    // have named.
    EXPECT_EQ(hub.Count("GET", "/storage/" + HubStandIn::Sha256(weights)), 0u);
}

TEST_F(ModelStoreTest, ABrokenDownloadIsResumedWithRangeByTheNextFetch) {
    hub.Update(Repo, "model.safetensors", [](HubFile& f) {
        f.dropAfter = 120000;
        f.dropTimes = 1;
    });
    ModelStore store(Options());
    auto first = store.Fetch(Repo, files);
    // The single break ends this call because Options() allows no resume attempts.
    ASSERT_EQ(first.Error, FetchError::NoNetwork) << first.Message;
    EXPECT_TRUE(OneLine(first.Message));
    EXPECT_NE(first.Message.find(Repo), std::string::npos) << first.Message;
    EXPECT_EQ(fs::file_size(Partial("model.safetensors")), 120000u) << "the partial is kept";
    // The snapshot link must appear only after the blob is complete and checked; otherwise Find
    // would hand out a truncated model.
    EXPECT_FALSE(fs::exists(RepoFolder() / "snapshots" / hub.Commit(Repo) / "model.safetensors"));
    EXPECT_FALSE(store.Find(Repo, files));

    hub.ClearRequests();
    auto second = store.Fetch(Repo, files);
    ASSERT_TRUE(second.Ok()) << second.Message;
    EXPECT_EQ(ReadAll(second.Folder / "model.safetensors"), weights);
    bool ranged = false;
    for (auto& req : hub.Requests()) {
        if (req.method == "GET" && req.path.find("/storage/") == 0) {
            // Byte positions start at 0, so the 120000 kept bytes are 0 to 119999 and the request
            // continues at 120000.
            EXPECT_EQ(req.range, "bytes=120000-");
            ranged = true;
        }
    }
    // Without this flag the loop would also pass if no storage request had been made at all.
    EXPECT_TRUE(ranged);
    // Only bytes received by this call count: 300000 - 120000 = 180000. The config is not in the
    // sum because the first Fetch already stored it.
    EXPECT_EQ(second.Downloaded, weights.size() - 120000);
}

TEST_F(ModelStoreTest, ABreakIsResumedWithinOneFetchWhenAttemptsAreLeft) {
    hub.Update(Repo, "model.safetensors", [](HubFile& f) {
        f.redirect = false;
        f.dropAfter = 100000;
        f.dropTimes = 2;
    });
    auto o = Options();
    // Two breaks need two resumes, within the three allowed here. With the fixture's default of
    // none, the first break would end the Fetch with NoNetwork.
    o.ResumeAttempts = 3;
    ModelStore store(o);
    auto r = store.Fetch(Repo, files);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(ReadAll(r.Folder / "model.safetensors"), weights);
}

TEST_F(ModelStoreTest, AServerIgnoringRangeRestartsTheFile) {
    hub.Update(Repo, "model.safetensors", [](HubFile& f) {
        f.dropAfter = 50000;
        f.dropTimes = 1;
        // The second answer carries the whole file despite the Range header. Appending it to the
        // 50000 kept bytes would give 350000 wrong bytes, so the store has to start the file over.
        f.ignoreRange = true;
    });
    ModelStore store(Options());
    EXPECT_EQ(store.Fetch(Repo, files).Error, FetchError::NoNetwork);
    auto r = store.Fetch(Repo, files);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(ReadAll(r.Folder / "model.safetensors"), weights);
}

TEST_F(ModelStoreTest, AChecksumMismatchRemovesThePartialAndLeavesTheSnapshotEmpty) {
    std::string wrong = weights;
    // Flipping one bit keeps the length the same, so only the hash can reveal the difference. The
    // etag still describes the original content, while served holds the bytes actually sent.
    wrong[1234] ^= 1;
    hub.Update(Repo, "model.safetensors", [&](HubFile& f) { f.served = wrong; });
    ModelStore store(Options());
    auto r = store.Fetch(Repo, files);
    ASSERT_EQ(r.Error, FetchError::ChecksumMismatch) << r.Message;
    EXPECT_TRUE(OneLine(r.Message));
    EXPECT_NE(r.Message.find(Repo), std::string::npos);
    EXPECT_NE(r.Message.find("model.safetensors"), std::string::npos);
    // A kept partial would be resumed by the next Fetch and fail the check again, so bad bytes
    // must be deleted, unlike those of a broken connection.
    EXPECT_FALSE(fs::exists(Partial("model.safetensors")));
    EXPECT_FALSE(fs::exists(RepoFolder() / "blobs" / HubStandIn::Sha256(weights)));
    EXPECT_FALSE(fs::exists(RepoFolder() / "snapshots" / hub.Commit(Repo) / "model.safetensors"));
    EXPECT_FALSE(store.Find(Repo, files));
}

TEST_F(ModelStoreTest, ASmallFileIsCheckedAgainstItsGitHash) {
    // The altered text has the same length as the original, so a size check would not notice it.
    // Files outside LFS are named by git's blob SHA-1, which hashes a short header with the size
    // before the content.
    hub.Update(Repo, "config.json", [](HubFile& f) { f.served = "{\"model_type\": \"whisqer\"}"; });
    ModelStore store(Options());
    auto r = store.Fetch(Repo, {"config.json"});
    EXPECT_EQ(r.Error, FetchError::ChecksumMismatch) << r.Message;
}

TEST_F(ModelStoreTest, NotFoundAndForbiddenAreOneLineNamingTheModel) {
    ModelStore store(Options());
    LogCapture log;
    auto missing = store.Fetch("acme/no-such-model", files);
    EXPECT_EQ(missing.Error, FetchError::NotAvailable);
    EXPECT_TRUE(OneLine(missing.Message));
    EXPECT_NE(missing.Message.find("acme/no-such-model"), std::string::npos);
    EXPECT_NE(missing.Message.find("not available from this hub"), std::string::npos) << missing.Message;
    EXPECT_NE(missing.Message.find("404"), std::string::npos) << missing.Message;
    EXPECT_TRUE(log.Has(missing.Message)) << "the failure is logged";

    hub.Update(Repo, "model.safetensors", [](HubFile& f) { f.status = 403; });
    auto forbidden = store.Fetch(Repo, files);
    EXPECT_EQ(forbidden.Error, FetchError::NotAvailable);
    EXPECT_TRUE(OneLine(forbidden.Message));
    EXPECT_NE(forbidden.Message.find(Repo), std::string::npos);
    EXPECT_NE(forbidden.Message.find("not available from this hub"), std::string::npos);
    EXPECT_NE(forbidden.Message.find("403"), std::string::npos) << forbidden.Message;
    // Only the weights are refused. A config.json that did arrive must not be enough, since Find
    // needs every listed file.
    EXPECT_FALSE(store.Find(Repo, files));
    hub.Update(Repo, "model.safetensors", [](HubFile& f) { f.status = 401; });
    EXPECT_EQ(store.Fetch(Repo, files).Error, FetchError::NotAvailable);
}

TEST_F(ModelStoreTest, OptionalFilesMayBeMissingAndAreRememberedAsMissing) {
    ModelStore store(Options());
    auto r = store.Fetch(Repo, files, {"vocab.json"});
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_FALSE(fs::exists(r.Folder / "vocab.json"));
    // The empty answer is recorded under the commit hash, so it speaks for that commit alone and
    // not for the repo as a whole.
    EXPECT_TRUE(fs::exists(RepoFolder() / ".no_exist" / hub.Commit(Repo) / "vocab.json"));
    hub.ClearRequests();
    ASSERT_TRUE(store.Fetch(Repo, files, {"vocab.json"}).Ok());
    EXPECT_EQ(hub.Requests().size(), 0u) << "a file known to be missing is not asked for again";
    // A required file missing fails.
    EXPECT_EQ(store.Fetch(Repo, {"config.json", "vocab.json"}).Error, FetchError::NotAvailable);
}

TEST_F(ModelStoreTest, OfflineUsesTheCacheAndMakesNoRequest) {
    ASSERT_TRUE(ModelStore(Options()).Fetch(Repo, files).Ok());
    hub.ClearRequests();
    // This must come before Options(), which takes its Offline value from the environment when
    // called.
    env.Set("HF_HUB_OFFLINE", "1");
    ModelStore store(Options());
    EXPECT_TRUE(store.Options().Offline);
    // No earlier Fetch asked for vocab.json, so nothing is recorded about it. An optional file of
    // unknown state must not make an offline Fetch fail.
    auto cached = store.Fetch(Repo, files, {"vocab.json"});
    ASSERT_TRUE(cached.Ok()) << cached.Message;
    EXPECT_EQ(cached.Folder, RepoFolder() / "snapshots" / hub.Commit(Repo));

    auto missing = store.Fetch("acme/other", files);
    EXPECT_EQ(missing.Error, FetchError::Offline);
    EXPECT_TRUE(OneLine(missing.Message));
    EXPECT_NE(missing.Message.find("acme/other"), std::string::npos);
    EXPECT_EQ(hub.Requests().size(), 0u);
    env.Set("HF_HUB_OFFLINE", "true");
    EXPECT_TRUE(StoreOptions::FromEnvironment().Offline);
    // The value counts, not just the presence of the variable: "0" leaves the store online.
    env.Set("HF_HUB_OFFLINE", "0");
    EXPECT_FALSE(StoreOptions::FromEnvironment().Offline);
}

TEST_F(ModelStoreTest, NoNetworkIsOneLineAndACachedCopyStillServes) {
    ASSERT_TRUE(ModelStore(Options()).Fetch(Repo, {"config.json"}).Ok());
    int closed;
    {
        // This hub exists only to obtain a port number. It is destroyed at the end of the block,
        // so connections to that port are then refused.
        HubStandIn gone;
        closed = gone.Port();
    }
    auto o = Options();
    o.Endpoint = "http://127.0.0.1:" + std::to_string(closed);
    ModelStore store(o);
    auto r = store.Fetch("acme/other", files);
    EXPECT_EQ(r.Error, FetchError::NoNetwork);
    EXPECT_TRUE(OneLine(r.Message));
    EXPECT_NE(r.Message.find("acme/other"), std::string::npos);
    // An optional file not known locally would need the hub; without it the cached copy serves.
    auto cached = store.Fetch(Repo, {"config.json"}, {"vocab.json"});
    EXPECT_TRUE(cached.Ok()) << cached.Message;
}

TEST_F(ModelStoreTest, TheUsersFolderServesWithoutAnyNetwork) {
    auto o = Options();
    o.Endpoint = "http://127.0.0.1:1"; // nothing there
    fs::path user = dir / "models";
    // Two layouts are accepted in the user's folder: owner/name, and the bare name without its
    // owner.
    for (fs::path folder : {user / "acme" / "whisper-mini", user / "whisper-flat"}) {
        fs::create_directories(folder);
        std::ofstream(folder / "config.json") << config;
        // These seven bytes do not match the hub's weights, yet Find and Fetch accept them: files
        // in the user's folder are taken as they are, not compared with a hub hash.
        std::ofstream(folder / "model.safetensors") << "weights";
    }
    ModelStore::SetDefaultUserFolder(user);
    o.UserFolder = StoreOptions::FromEnvironment().UserFolder;
    // Clearing the process default does not affect o, which already holds its own copy of the
    // path.
    ModelStore::SetDefaultUserFolder({});
    EXPECT_EQ(o.UserFolder, user) << "the process default user folder";
    ModelStore store(o);
    EXPECT_EQ(store.Find(Repo, files), user / "acme" / "whisper-mini");
    EXPECT_EQ(store.Find("someone/whisper-flat", files), user / "whisper-flat") << "DIR/name";
    auto r = store.Fetch(Repo, files, WhisperFiles().Optional);
    ASSERT_TRUE(r.Ok()) << r.Message;
    EXPECT_EQ(r.Folder, user / "acme" / "whisper-mini");
    EXPECT_EQ(hub.Requests().size(), 0u);

    // A hub-cache layout inside the folder (a copy of someone's cache) is found too.
    ASSERT_TRUE(ModelStore(Options()).Fetch(Repo, files).Ok());
    fs::path copied = dir / "copied";
    // Links are copied as links. Being relative, they resolve to the blobs inside the copy, so the
    // copied cache stands on its own.
    fs::copy(Cache(), copied, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto o2 = o;
    o2.UserFolder = copied;
    // An empty cache leaves the copied folder as the only place where the model can be found.
    o2.HubCache = dir / "empty-cache";
    EXPECT_EQ(ModelStore(o2).Find(Repo, files), copied / "models--acme--whisper-mini" / "snapshots" / hub.Commit(Repo));

    auto list = store.List();
    int inUser = 0;
    // The list can also hold the copy just downloaded into the hub cache, so only entries from the
    // user's folder are counted.
    for (auto& m : list) inUser += m.InUserFolder;
    EXPECT_EQ(inUser, 2);
}

TEST_F(ModelStoreTest, AFullDiskKeepsThePartialAndALaterFetchResumes) {
    // An injected failure: the disk fills after 100 000 bytes of the weights.
    auto o = Options();
    std::atomic<bool> full{true};
    // Receives the size written so far and the size of the next write, and returns an errno value
    // or 0 to let it through. With 90000 bytes on disk, a write of 16384 would reach 106384 and
    // fail with ENOSPC. The 25-byte config passes.
    o.WriteFault = [&](std::uint64_t size, std::size_t bytes) { return full && size + bytes > 100000 ? ENOSPC : 0; };
    ModelStore store(o);
    auto r = store.Fetch(Repo, files);
    ASSERT_EQ(r.Error, FetchError::DiskFull) << r.Message;
    EXPECT_TRUE(OneLine(r.Message));
    EXPECT_NE(r.Message.find(Repo), std::string::npos);
    ASSERT_TRUE(fs::exists(Partial("model.safetensors")));
    // A write that would cross the limit is refused whole, so the partial may stop short of
    // 100000. The size is read back here to build the expected Range header.
    auto kept = fs::file_size(Partial("model.safetensors"));
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 100000u);
    EXPECT_FALSE(store.Find(Repo, files));
    // The fault holds full by reference, so this makes room for the same store without rebuilding
    // it.
    full = false;
    hub.ClearRequests();
    auto again = store.Fetch(Repo, files);
    ASSERT_TRUE(again.Ok()) << again.Message;
    EXPECT_EQ(ReadAll(again.Folder / "model.safetensors"), weights);
    bool ranged = false;
    for (auto& req : hub.Requests()) ranged |= req.range == "bytes=" + std::to_string(kept) + "-";
    EXPECT_TRUE(ranged);
}

TEST_F(ModelStoreTest, AFullTmpfsKeepsThePartialAndResumesOnceThereIsRoom) {
    // A real full disk: a 192 KiB tmpfs in a mount namespace of a child process (a user
    // namespace when not root). Skipped where namespaces are not allowed, and under TSan,
    // which does not follow a child of a threaded program.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork under ThreadSanitizer";
#endif
    fs::path mountPoint = dir / "small";
    fs::create_directories(mountPoint);
    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    // Read before the fork because, after unshare creates a user namespace, the process sees a
    // placeholder id until its maps are written.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    // The hub keeps serving from the parent. The child reaches it over loopback, since only its
    // mounts and possibly its user ids are separated, and its requests are recorded where the
    // parent can check them.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFd[0]);
        // Exit code 0 is success, 77 means the machine cannot run this test, and 1 to 5 name the
        // step that failed. _exit skips destructors and exit handlers, so the child does not
        // delete the parent's temporary folder.
        auto report = [&](int code, const std::string& text) {
            if (::write(pipeFd[1], text.data(), text.size()) < 0) {}
            ::_exit(code);
        };
        // Mounting needs a privilege that an ordinary user only gains inside a new user namespace,
        // so that flag is added when not root.
        int flags = CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER);
        if (::unshare(flags) != 0) report(77, std::string("unshare: ") + std::strerror(errno));
        if (uid != 0) {
            auto put = [](const char* path, const std::string& text) {
                int fd = ::open(path, O_WRONLY);
                bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (fd >= 0) ::close(fd);
                return ok;
            };
            // The kernel lets an unprivileged process write gid_map only after setgroups is
            // denied, so this has to come first.
            put("/proc/self/setgroups", "deny");
            // The three numbers are the id inside, the id outside and the count: "0 1000 1" makes
            // user 1000 appear as root, for that one id.
            if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
                report(77, "cannot map the user");
            }
        }
        // Making every mount private first keeps the tmpfs from spreading to the parent's
        // namespace; it then disappears with the child.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=192k") != 0) {
            report(77, std::string("mount: ") + std::strerror(errno));
        }
        auto o = Options();
        o.HubCache = mountPoint / "hub";
        ModelStore store(o);
        auto r = store.Fetch(Repo, files);
        if (r.Error != FetchError::DiskFull) report(1, "expected disk full, got: " + std::string(FetchErrorName(r.Error)) + " " + r.Message);
        // Partial() points into the fixture's cache, not the tmpfs, so the path is spelled out
        // here. The weights are an LFS file, hence the SHA-256 name.
        fs::path partial = o.HubCache / "models--acme--whisper-mini" / "blobs" / (HubStandIn::Sha256(weights) + ".incomplete");
        std::error_code ec;
        auto kept = fs::file_size(partial, ec);
        if (ec || kept == 0 || kept >= weights.size()) report(2, "the partial was not kept: " + ec.message());
        if (store.Find(Repo, files)) report(3, "a snapshot appeared");
        // A remount changes the size limit of the live tmpfs and keeps its files, so the partial
        // survives and now has room to grow to 300000 bytes.
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_REMOUNT, "size=2m") != 0) report(77, "remount failed");
        auto again = store.Fetch(Repo, files);
        if (!again.Ok()) report(4, "the resume failed: " + again.Message);
        if (ReadAll(again.Folder / "model.safetensors") != weights) report(5, "the resumed file differs");
        // On success the text is just the kept byte count, which the parent needs to check the
        // Range header.
        report(0, std::to_string(kept));
    }
    ::close(pipeFd[1]);
    std::string text;
    char buf[512];
    // Reading ends when the last write end closes, which is why the parent closed its own copy
    // first. Waiting for the child only after this keeps it from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // False if a signal killed the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status)) << text;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs here: " << text;
    ASSERT_EQ(WEXITSTATUS(status), 0) << text;
    bool ranged = false;
    for (auto& req : hub.Requests()) ranged |= req.range == "bytes=" + text + "-";
    EXPECT_TRUE(ranged) << "the second fetch resumed from the kept " << text << " bytes";
}

TEST_F(ModelStoreTest, CancelKeepsThePartialForAResume) {
    // The delay between chunks leaves time for the cancel flag to be noticed before the file is
    // complete.
    hub.Update(Repo, "model.safetensors", [](HubFile& f) { f.chunkDelayMs = 20; });
    ModelStore store(Options());
    std::atomic<bool> cancel{false};
    auto r = store.Fetch(Repo, files, {}, "main",
                         [&](const FetchProgress& p) {
                             // Done includes the config, so its size is added: the flag is set
                             // once more than 50000 bytes of the weights have arrived.
                             if (p.File == "model.safetensors" && p.Done > config.size() + 50000) cancel = true;
                         },
                         &cancel);
    ASSERT_EQ(r.Error, FetchError::Cancelled) << r.Message;
    EXPECT_TRUE(OneLine(r.Message));
    EXPECT_GT(fs::file_size(Partial("model.safetensors")), 0u);
    EXPECT_FALSE(store.Find(Repo, files));
    hub.Update(Repo, "model.safetensors", [](HubFile& f) { f.chunkDelayMs = 0; });
    auto again = store.Fetch(Repo, files);
    ASSERT_TRUE(again.Ok()) << again.Message;
    EXPECT_EQ(ReadAll(again.Folder / "model.safetensors"), weights);
}

TEST_F(ModelStoreTest, TwoStoresFetchingTheSameModelAtOnceShareOneDownload) {
    // Slowing the transfer makes the three downloads overlap, so the threads really compete for
    // the lock.
    hub.Update(Repo, "model.safetensors", [](HubFile& f) { f.chunkDelayMs = 5; });
    std::vector<FetchResult> results(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own slot of a vector sized beforehand, so results needs no lock.
        threads.emplace_back([&, i] {
            ModelStore store(Options()); // each its own store, as separate programs would be
            results[i] = store.Fetch(Repo, files);
        });
    }
    for (auto& t : threads) t.join();
    for (auto& r : results) {
        ASSERT_TRUE(r.Ok()) << r.Message;
        EXPECT_EQ(ReadAll(r.Folder / "model.safetensors"), weights);
    }
    // The threads that waited find the finished blob once they get the lock and do not ask storage
    // for it again.
    EXPECT_EQ(hub.Count("GET", "/storage/" + HubStandIn::Sha256(weights)), 1u) << "the lock lets one program download";
    EXPECT_FALSE(fs::exists(Partial("model.safetensors")));
}

TEST_F(ModelStoreTest, TheTokenIsSentAsABearerAndNeverLogged) {
    env.Set("HF_TOKEN", "hf_secretvalue123");
    LogCapture log;
    ModelStore store(Options());
    ASSERT_TRUE(store.Fetch(Repo, files).Ok());
    bool sent = false;
    // One request with the header is enough; the test does not require it on every request, such
    // as those to the storage path.
    for (auto& req : hub.Requests()) sent |= req.authorization == "Bearer hf_secretvalue123";
    EXPECT_TRUE(sent);
    for (auto& line : log.Lines()) EXPECT_EQ(line.find("hf_secretvalue123"), std::string::npos) << line;
}

TEST_F(ModelStoreTest, NamesThatCouldLeaveTheCacheAreRefused) {
    ModelStore store(Options());
    // An id must be exactly owner/name. A double dash is refused because it stands for the slash
    // in folder names, so acme/na--me could not be told apart from a deeper path.
    for (std::string repo : {"../etc", "acme/../x", "acme", "a/b/c", "acme/na--me", "/abs/x", "acme/", "acme/na me", ".x/y"}) {
        auto r = store.Fetch(repo, {"config.json"});
        EXPECT_EQ(r.Error, FetchError::Failed) << repo;
        EXPECT_TRUE(OneLine(r.Message)) << repo;
        EXPECT_FALSE(store.Find(repo, {"config.json"})) << repo;
    }
    // Subfolders are allowed in file names, but empty, "." and ".." parts, absolute paths and
    // backslashes are not.
    for (std::string file : {"../config.json", "/etc/passwd", "a/../../b", "a//b", "", "a\\b", "./x"}) {
        EXPECT_EQ(store.Fetch(Repo, {file}).Error, FetchError::Failed) << file;
    }
    // The revision becomes part of a path under refs, so it is held to the same rule.
    EXPECT_EQ(store.Fetch(Repo, files, {}, "../main").Error, FetchError::Failed);
    // Every refusal above happened before the hub was contacted.
    EXPECT_EQ(hub.Requests().size(), 0u);
    auto refused = store.Remove("../x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, parlivo::platform::ErrorKind::Invalid);
    EXPECT_FALSE(refused.ErrorText().empty());
}

TEST_F(ModelStoreTest, ProbeSaysTheSizeBeforeTheDownload) {
    ModelStore store(Options());
    auto probe = store.Probe(Repo, files, {"vocab.json"});
    ASSERT_TRUE(probe.Result.Ok()) << probe.Result.Message;
    EXPECT_EQ(probe.Commit, hub.Commit(Repo));
    EXPECT_EQ(probe.TotalBytes, weights.size() + config.size());
    EXPECT_EQ(probe.MissingBytes, probe.TotalBytes);
    // Required files come first and optional ones after them, so index 2 is vocab.json. It is
    // listed although the hub lacks it, and adds nothing to TotalBytes.
    ASSERT_EQ(probe.Files.size(), 3u);
    EXPECT_FALSE(probe.Files[2].Exists);
    // The sizes were learned without a single GET, so no file content was transferred.
    EXPECT_EQ(hub.Count("GET"), 0u);
    ASSERT_TRUE(store.Fetch(Repo, files).Ok());
    EXPECT_EQ(store.Probe(Repo, files).MissingBytes, 0u);
}

TEST_F(ModelStoreTest, RemoveDeletesTheCachesCopyOnly) {
    ModelStore store(Options());
    ASSERT_TRUE(store.Fetch(Repo, files).Ok());
    auto removed = store.Remove(Repo);
    EXPECT_TRUE(removed) << removed.ErrorText();
    EXPECT_FALSE(fs::exists(RepoFolder()));
    EXPECT_FALSE(store.Find(Repo, files));
    // Removing what is not there is an error of its own kind, not a silent success.
    auto again = store.Remove(Repo);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, parlivo::platform::ErrorKind::NotFound);
    EXPECT_TRUE(OneLine(again.ErrorText()));
}

TEST(ModelStoreNames, ShortNamesAndRevisions) {
    auto tiny = ParseModelName("tiny");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->Repo, "openai/whisper-tiny");
    EXPECT_EQ(tiny->Revision, "main");
    // The part after @ is the revision; without one it is main, as for tiny above.
    auto pinned = ParseModelName("openai/whisper-base@169d4a4341b33bc18d8881c4b69c2e104e1cc0af");
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->Repo, "openai/whisper-base");
    EXPECT_TRUE(IsCommitHash(pinned->Revision));
    // A bare word is accepted only if it is a known short name; this one is not, and has no owner
    // to make it a full id.
    auto huge = ParseModelName("huge");
    EXPECT_FALSE(huge);
    EXPECT_FALSE(huge.ErrorText().empty());
    EXPECT_FALSE(ParseModelName("a/b@../x"));
    EXPECT_EQ(WhisperFiles().Required.size(), 4u);
    EXPECT_EQ(WhisperFiles().Required.back(), "model.safetensors");
}

TEST(ModelStoreOptions, TheCacheFollowsTheHubsVariables) {
    ScopedEnv env;
    env.Unset("HF_ENDPOINT");
    env.Unset("HF_HUB_CACHE");
    // This variable and XDG_CACHE_HOME can also move the cache, so values set on the machine would
    // upset the paths expected below.
    env.Unset("HUGGINGFACE_HUB_CACHE");
    env.Unset("XDG_CACHE_HOME");
    env.Set("HF_HOME", "/somewhere/hf");
    auto o = StoreOptions::FromEnvironment();
    EXPECT_EQ(o.Endpoint, "https://huggingface.co");
    EXPECT_EQ(o.HubCache, fs::path("/somewhere/hf/hub"));
    // HF_HOME is still set here, so this shows that HF_HUB_CACHE wins over it. With both gone, the
    // cache falls back to a folder under HOME.
    env.Set("HF_HUB_CACHE", "/other/cache");
    EXPECT_EQ(StoreOptions::FromEnvironment().HubCache, fs::path("/other/cache"));
    env.Unset("HF_HUB_CACHE");
    env.Unset("HF_HOME");
    env.Set("HOME", "/home/u");
    EXPECT_EQ(StoreOptions::FromEnvironment().HubCache, fs::path("/home/u/.cache/huggingface/hub"));
    // The trailing slash is dropped, so paths can be appended without doubling it.
    env.Set("HF_ENDPOINT", "http://mirror.example/");
    EXPECT_EQ(StoreOptions::FromEnvironment().Endpoint, "http://mirror.example");
}

TEST(ModelStoreRealHub, FetchesWhisperTinysConfigByName) {
    TempDir dir;
    auto o = StoreOptions::FromEnvironment();
    if (o.Offline) GTEST_SKIP() << "HF_HUB_OFFLINE is set";
    o.HubCache = dir / "hub";
    // A copy in the user's folder would be served without asking the hub, and the test would prove
    // nothing.
    o.UserFolder.clear();
    o.HeadTimeoutSeconds = std::min(o.HeadTimeoutSeconds, 60.0);
    ModelStore store(o);
    auto r = store.Fetch("openai/whisper-tiny", {"config.json"});
    // Only a missing network skips the test. Any other error, such as a refused file or a wrong
    // checksum, still fails it.
    if (r.Error == FetchError::NoNetwork) GTEST_SKIP() << r.Message;
    ASSERT_TRUE(r.Ok()) << r.Message;
    std::string text = ReadAll(r.Folder / "config.json");
    EXPECT_NE(text.find("\"model_type\": \"whisper\""), std::string::npos) << text.substr(0, 200);
    EXPECT_TRUE(fs::is_symlink(r.Folder / "config.json"));
}
