#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data/MessageData.h"
#include "data/RecordData.h"

namespace parlivo::data {

// The running session on disk, so a crash loses at most the utterance being spoken. One
// file per session, "<record id>.journal" in the profile's recording folder beside the
// recording spool: one JSON object per line, each line synced as it is written. The
// record and message-list files keep their own forms; the journal is only read by
// RecoverInterrupted at the next start, and removed once the session is saved.
//
//   {"Record":{...the record as the store writes it...}}
//   {"Audio":"session-...mp3.part"}       a spool the recording is written to
//   {"Message":{...one final utterance...}}
//   {"AudioFile":"yyMMdd-HHmmss-fff.mp3"} the finished recording in the data folder
class SessionJournal {
public:
    // Starts the journal of a session whose record was just added. Throws when the file
    // cannot be written.
    static std::unique_ptr<SessionJournal> Begin(const TranslationRecord& record);
    ~SessionJournal();

    // A line that cannot be written (the disk is full) is kept in memory, in order, with
    // every later one, and written by the next Append or Retry that succeeds: one warning
    // when writing stops, one when it works again. Throws only once the journal is closed.
    void AddMessage(const MessageRecord& message);
    // The spool file (a name in the recording folder) that holds the session's audio; a
    // name already noted is not written again.
    void NoteAudio(const std::filesystem::path& spool);
    void NoteAudioFile(const std::string& name);
    // The session is saved: the journal goes.
    void Finish();
    // Whether lines wait in memory because the last write failed.
    bool StorageFull() const { return !_pending.empty(); }
    // Tries to write the lines that wait (call every few seconds while StorageFull).
    void Retry();

    const std::string& RecordId() const { return _recordId; }

    // <profile>/recording.
    static std::filesystem::path Folder();

    // What the start found of sessions a crash interrupted.
    struct Recovery {
        std::vector<std::shared_ptr<TranslationRecord>> records; // saved now, to be uploaded
        int dropped = 0;       // journals or spools that held nothing to keep
        std::vector<std::string> lines; // one per recovered record, for the user
    };
    // Turns every journal left in the recording folder into a normal record (recording
    // closed as an MP3 of what was written, message list of every final utterance, Name
    // marked as recovered), and orphaned spools into records when they hold audio (else
    // removes them). Call with the profile locked, before a session starts.
    static Recovery RecoverInterrupted();

    // The Name given to a recovered record.
    static std::string RecoveredName(const std::string& recordId) { return recordId + " (recovered)"; }

private:
    SessionJournal(std::filesystem::path path, std::string recordId, int fd);
    void Append(const std::string& line);
    // Writes the waiting lines; false (the file as it was) when one could not be written.
    bool WritePending();
    std::vector<std::string> _pending; // whole lines with their newline, not written yet
    std::string _failure;              // why the last write failed

    std::filesystem::path _path;
    std::string _recordId;
    int _fd = -1;
    std::vector<std::string> _noted;
};

} // namespace parlivo::data
