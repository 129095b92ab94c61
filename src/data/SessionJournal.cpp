/*
 * Keeps a running session on disk line by line, so that a crash loses little, and turns what is
 * left behind into saved records. Begin writes the record as the first line; messages and audio
 * names are then appended through a queue that holds lines in memory while the disk refuses them.
 * Finish deletes the journal, so one still present at recovery belongs to a session that did not
 * end normally. RecoverInterrupted reads each journal, rebuilds the message list, recording and
 * record, and only then deletes the sources. Spools that no readable journal names are handled
 * last, as recordings of their own.
 */
#include "data/SessionJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <unistd.h>

#include "data/LocalData.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/Mp3Encoder.h"
#include "platform/engine/Log.h"
#include "platform/store/DamagedFiles.h"
#include "platform/store/Files.h"
#include "platform/store/Profile.h"
#include "platform/text/DateTime.h"

namespace parlivo::data {
namespace {

using platform::Log;
namespace fs = std::filesystem;
namespace store = platform::store;
namespace text = platform::text;

constexpr const char* JournalExtension = ".journal";
constexpr const char* SpoolExtension = ".part";

bool EndsWith(const std::string& s, std::string_view suffix) {
    // The size test must come first, because the subtraction would wrap around for a text shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A recording file name of the data folder that is not taken yet.
std::string FreeRecordingName() {
    // The clock is read once and each taken name moves on by one millisecond: if
    // 240102-030405-006.mp3 exists, 240102-030405-007.mp3 is tried next.
    auto now = text::WallClock::Now();
    for (int ms = 0;; ++ms) {
        auto name = text::DateTime(now + std::chrono::milliseconds(ms), text::DateTimeKind::Utc)
                        .ToString("yyMMdd-HHmmss-fff") + ".mp3";
        if (!LocalData::Exists(name)) return name;
    }
}

// The audio of the spools that can be read, one after the other, as a complete MP3 file
// in the data folder; "" when they hold no audio.
std::string CloseRecording(const std::vector<fs::path>& spools) {
    std::vector<float> samples;
    // Starting values only: samples can be non-empty only after a spool was decoded, which sets
    // both before the encoder uses them.
    int rate = 16000, channels = 1;
    for (auto& spool : spools) {
        std::error_code ec;
        if (!fs::exists(spool, ec)) continue;
        auto decoded = platform::audio::DecodeMp3(spool);
        if (!decoded) {
            Log::Warning("recovery: " + decoded.error);
            continue;
        }
        rate = decoded.audio->sampleRate;
        channels = decoded.audio->channels;
        samples.insert(samples.end(), decoded.audio->samples.begin(), decoded.audio->samples.end());
    }
    if (samples.empty()) return "";
    auto mp3 = platform::audio::EncodeMp3(samples, rate, channels);
    auto name = FreeRecordingName();
    store::WriteFileAtomic(LocalData::DataFolder() / name,
                           std::string_view(reinterpret_cast<const char*>(mp3.data()), mp3.size()));
    return name;
}

void RemoveFiles(const std::vector<fs::path>& files) {
    for (auto& f : files) {
        // Errors are dropped, so a file that is already gone or cannot be deleted does not stop
        // the recovery of the others.
        std::error_code ec;
        fs::remove(f, ec);
    }
}

// What Parse gathers from one journal. The record is set whenever Parse returns, spools keep the
// order in which they were noted, and a later AudioFile line replaces an earlier one.
struct ReadJournal {
    std::optional<TranslationRecord> record;
    std::vector<MessageRecord> messages;
    std::vector<fs::path> spools;
    std::string audioFile;
};

// Lines after the first that cannot be read are a write cut short by the crash: the
// journal ends before them.
ReadJournal Parse(const fs::path& path, const std::string& content) {
    ReadJournal out;
    std::size_t start = 0;
    bool first = true;
    while (start < content.size()) {
        auto end = content.find('\n', start);
        if (end == std::string::npos) break; // a line is complete only with its newline
        auto line = std::string_view(content).substr(start, end - start);
        start = end + 1;
        auto json = text::TryFromJson<text::Json>(line);
        if (!json || !json->is_object()) {
            // Without a readable first line there is no record to attach anything to, so the whole
            // file is refused; damage further down only ends the reading.
            if (first) throw std::runtime_error("not a session journal");
            break;
        }
        // A later object with none of the known keys is passed over, and reading goes on with the
        // next line.
        try {
            if (first) {
                if (!json->contains("Record")) throw std::runtime_error("not a session journal");
                out.record = json->at("Record").get<TranslationRecord>();
                // The id names the message-list file, so it is checked before recovery builds
                // anything from it.
                if (!store::IsPlainName(out.record->File.value_or(""))) throw std::runtime_error("bad record id");
            } else if (json->contains("Message")) {
                out.messages.push_back(json->at("Message").get<MessageRecord>());
            } else if (json->contains("Audio")) {
                std::string name = json->at("Audio").get<std::string>();
                // Only the bare name is stored; the spool is looked for beside the journal. A name
                // that is not plain is skipped without ending the journal.
                if (store::IsPlainName(name)) out.spools.push_back(path.parent_path() / name);
            } else if (json->contains("AudioFile")) {
                std::string name = json->at("AudioFile").get<std::string>();
                if (store::IsPlainName(name)) out.audioFile = name;
            }
        } catch (const std::exception& e) {
            if (first) throw std::runtime_error(std::string("not a session journal: ") + e.what());
            break;
        }
        first = false;
    }
    // Reached without a record when no line was complete, for example when the text has no newline
    // at all.
    if (!out.record) throw std::runtime_error(content.empty() ? "the file is empty" : "not a session journal");
    return out;
}

// Saves a recovered record (in place of its unfinished copy, if the list has one).
std::shared_ptr<TranslationRecord> SaveRecovered(TranslationRecord record) {
    auto& store = RecordData::TranslationRecords();
    auto& list = store.GetRecords();
    auto saved = std::make_shared<TranslationRecord>(std::move(record));
    // A non-zero EndTime marks the record as finished. If the journal outlives this save, the next
    // recovery sees the stamp and only clears up.
    saved->EndTime = RecordTimeNow();
    auto it = std::find_if(list.begin(), list.end(), [&](auto& r) { return r->File == saved->File; });
    if (it != list.end()) {
        *it = saved;
    } else {
        list.push_back(saved);
    }
    store.SaveRecords();
    return saved;
}

} // namespace

fs::path SessionJournal::Folder() {
    auto* profile = store::Profile::Current();
    if (!profile) throw std::runtime_error("no profile is open, so there is no recording folder");
    return profile->Dir() / "recording";
}

SessionJournal::SessionJournal(fs::path path, std::string recordId, int fd)
    : _path(std::move(path)), _recordId(std::move(recordId)), _fd(fd) {}

SessionJournal::~SessionJournal() {
    // Closes the descriptor but leaves the file, so a session dropped without Finish can still be
    // recovered.
    if (_fd >= 0) ::close(_fd);
}

std::unique_ptr<SessionJournal> SessionJournal::Begin(const TranslationRecord& record) {
    const std::string id = record.File.value_or("");
    if (!store::IsPlainName(id)) throw std::invalid_argument("not a record id: \"" + id + "\"");
    auto folder = Folder();
    store::CreatePrivateDirectory(folder);
    auto path = folder / (id + JournalExtension);
    text::OrderedJson head;
    head["Record"] = text::OrderedJson(record);
    // The first line arrives whole or not at all.
    store::WriteFileAtomic(path, text::Dump(head) + "\n");
    // Opened after the atomic write, since that puts a new file at the path. O_APPEND makes each
    // write land at the current end, also after WritePending has cut the file back.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    return std::unique_ptr<SessionJournal>(new SessionJournal(path, id, fd));
}

void SessionJournal::Append(const std::string& line) {
    if (_fd < 0) throw std::runtime_error("the journal " + _path.string() + " is closed");
    // Taken before the new line is queued. Comparing it with the outcome gives one warning when
    // writing starts to fail and one when it works again, not one per line.
    bool wasFull = StorageFull();
    // New lines go behind those still waiting, so the journal keeps the order of the conversation.
    _pending.push_back(line + "\n");
    if (WritePending()) {
        if (wasFull) Log::Warning("session journal: storage is available again; the lines kept in memory are written");
        return;
    }
    if (!wasFull) {
        Log::Warning("session journal: cannot write (" + _failure +
                     "); the conversation is kept in memory and written once there is room");
    }
}

// Writes the waiting lines oldest first and stops at the first failure. A line leaves the queue
// only once it is written and synced, so true means nothing is waiting.
bool SessionJournal::WritePending() {
    if (_fd < 0) return false;
    while (!_pending.empty()) {
        // A line is written whole or not at all: a part written before a failure is cut
        // off again, so the journal never holds a torn line before later ones.
        off_t start = ::lseek(_fd, 0, SEEK_END);
        const std::string& data = _pending.front();
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            // A write may take only part of the data. If 60 of 100 bytes go in, the loop continues
            // with the other 40; if that then fails, the file is cut back to start and all 100
            // bytes stay queued.
            ssize_t n = ::write(_fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                _failure = n < 0 ? std::strerror(errno) : "nothing was written";
                if (start >= 0) (void)!::ftruncate(_fd, start);
                return false;
            }
            p += n;
            left -= std::size_t(n);
        }
        // Only errors about storage count as failure. Others, such as EINVAL where a file cannot
        // be synced, must not hold the line back.
        if (::fdatasync(_fd) != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EIO)) {
            _failure = std::strerror(errno);
            // The line stays queued, so without the cut a later attempt would put it in the
            // journal twice.
            if (start >= 0) (void)!::ftruncate(_fd, start);
            return false;
        }
        _pending.erase(_pending.begin());
    }
    return true;
}

// Append also writes waiting lines, so this serves the time in which no new line arrives.
void SessionJournal::Retry() {
    if (!StorageFull() || _fd < 0) return;
    if (WritePending()) Log::Warning("session journal: storage is available again; the lines kept in memory are written");
}

void SessionJournal::AddMessage(const MessageRecord& message) {
    text::OrderedJson line;
    line["Message"] = text::OrderedJson(message);
    Append(text::Dump(line));
}

void SessionJournal::NoteAudio(const fs::path& spool) {
    auto name = spool.filename().string();
    if (name.empty() || std::find(_noted.begin(), _noted.end(), name) != _noted.end()) return;
    text::OrderedJson line;
    line["Audio"] = name;
    Append(text::Dump(line));
    // Noted after Append, which throws on a closed journal, so a refused name can be tried again.
    // A line merely held in memory counts as noted, because the queue will write it.
    _noted.push_back(name);
}

// Names the completed recording. Recovery uses that file if it exists and otherwise builds a new
// one from the spools.
void SessionJournal::NoteAudioFile(const std::string& name) {
    if (name.empty()) return;
    text::OrderedJson line;
    line["AudioFile"] = name;
    Append(text::Dump(line));
}

void SessionJournal::Finish() {
    if (_fd >= 0) ::close(_fd);
    // Marks the journal as closed: the destructor does not close the descriptor a second time, and
    // a later Append throws.
    _fd = -1;
    std::error_code ec;
    fs::remove(_path, ec);
}

SessionJournal::Recovery SessionJournal::RecoverInterrupted() {
    Recovery out;
    auto folder = Folder();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    std::vector<fs::path> journals, spools;
    for (auto& entry : fs::directory_iterator(folder, ec)) {
        auto name = entry.path().filename().string();
        if (EndsWith(name, JournalExtension)) journals.push_back(entry.path());
        else if (EndsWith(name, SpoolExtension)) spools.push_back(entry.path());
    }
    // Directory order is unspecified. Journals are named by record id, a local time from year to
    // second, so sorting by name recovers the sessions in the order of their ids.
    std::sort(journals.begin(), journals.end());
    std::sort(spools.begin(), spools.end());
    std::set<fs::path> claimed;

    for (auto& path : journals) {
        ReadJournal journal;
        try {
            journal = Parse(path, store::ReadFile(path).value_or(""));
        } catch (const std::exception& e) {
            // Its spools, if any, are recovered below as orphans.
            store::KeepAside(path, e.what());
            continue;
        }
        // Claimed before the outcome is known, so a spool whose deletion fails is not turned into
        // a second record by the loop for orphans.
        for (auto& s : journal.spools) claimed.insert(s);
        auto& record = *journal.record;
        const std::string id = record.File.value_or("");
        auto existing = RecordData::TranslationRecords().GetRecord(id);
        if (existing && existing->EndTime != 0) {
            // Saved before the crash; only the journal was left.
            RemoveFiles(journal.spools);
            RemoveFiles({path});
            continue;
        }
        if (journal.messages.empty()) {
            // A session with no finished utterance leaves no record, as a normal close does.
            if (existing) RecordData::RemoveTranslationRecord(id);
            RemoveFiles(journal.spools);
            RemoveFiles({path});
            ++out.dropped;
            continue;
        }
        std::string audio = journal.audioFile;
        // The spools are decoded and encoded again only when the finished recording was not noted
        // or its file is missing.
        if (audio.empty() || !LocalData::Exists(audio)) audio = CloseRecording(journal.spools);
        MessageList messages(id);
        messages.records = journal.messages;
        // The messages are saved before the record. After a crash in between, the journal is still
        // there and no finished record exists, so the next recovery repeats the work.
        messages.Save();
        record.AudioFile = audio;
        record.Name = RecoveredName(id);
        auto saved = SaveRecovered(record);
        // The spools go before the journal. In the other order, a crash in between would leave
        // spools without a journal, and the next recovery would make another record of them.
        RemoveFiles(journal.spools);
        RemoveFiles({path});
        out.records.push_back(saved);
        out.lines.push_back("recovered the interrupted session " + id + " (" +
                            std::to_string(journal.messages.size()) + " utterances" +
                            (audio.empty() ? ", no recording" : ", recording " + audio) + ")");
    }

    for (auto& spool : spools) {
        if (claimed.count(spool) || !fs::exists(spool, ec)) continue;
        std::string audio;
        try {
            audio = CloseRecording({spool});
        } catch (const std::exception& e) {
            Log::Warning("recovery: " + spool.string() + ": " + e.what());
            // The spool stays in place, so the next recovery tries it again.
            continue;
        }
        if (audio.empty()) {
            RemoveFiles({spool});
            ++out.dropped;
            continue;
        }
        // A recording whose session journal is gone: a record of its audio alone.
        auto record = std::make_shared<TranslationRecord>();
        record->Type = static_cast<std::int32_t>(TranslationType::MEETING_TRANSLATION);
        // The store holds the same object as record and gives it its id here. Nothing is saved
        // yet; SaveRecovered finds the entry by that id, replaces it with a finished copy and
        // saves.
        auto id = RecordData::TranslationRecords().AddRecord(record);
        // Written directly, because MessageList::Save writes nothing for a list without utterances
        // and the record would have no message file.
        LocalData::SaveData(id, MessageList(id).ToText());
        record->AudioFile = audio;
        record->Name = RecoveredName(id);
        auto saved = SaveRecovered(*record);
        RemoveFiles({spool});
        out.records.push_back(saved);
        out.lines.push_back("recovered the recording " + spool.filename().string() + " as record " + id);
    }
    for (auto& line : out.lines) Log::Info("== " + line);
    return out;
}

} // namespace parlivo::data
