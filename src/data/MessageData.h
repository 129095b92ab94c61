#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/Json.h"

namespace parlivo::data {

// One finished utterance with its translation.
// Texts may be null in stored files; they stay null when the file is written again.
struct MessageRecord {
    std::optional<std::string> Source;
    std::optional<std::string> Translate;
    std::optional<std::string> SourceLanguage;    // locale code of Source
    std::optional<std::string> TranslateLanguage; // locale code of Translate
    double Duration = 0;           // milliseconds, as the recognition result carries it
    // Where the utterance lies in the record's recording, in milliseconds from its start;
    // absent in older files and when the engine gave no span.
    std::optional<double> Offset;
    std::optional<double> End;
    // What was recognised, kept beside Source once the user has corrected it; absent while
    // Source is what the engine heard.
    std::optional<std::string> Recognized;

    // The later keys are written only when they hold a value, so that a list without them
    // keeps its text byte for byte and older readers see what they always saw.
    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& nlohmann_json_j, const MessageRecord& nlohmann_json_t) {
        nlohmann_json_j = BasicJsonType::object();
        NLOHMANN_JSON_EXPAND(
            NLOHMANN_JSON_PASTE(PARLIVO_JSON_TO_ONE, Source, Translate, SourceLanguage, TranslateLanguage, Duration))
        if (nlohmann_json_t.Offset) nlohmann_json_j["Offset"] = *nlohmann_json_t.Offset;
        if (nlohmann_json_t.End) nlohmann_json_j["End"] = *nlohmann_json_t.End;
        if (nlohmann_json_t.Recognized) nlohmann_json_j["Recognized"] = *nlohmann_json_t.Recognized;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& nlohmann_json_j, MessageRecord& nlohmann_json_t) {
        ::parlivo::platform::text::json_detail::RequireObject(nlohmann_json_j, "MessageRecord");
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_FROM_ONE, Source, Translate, SourceLanguage, TranslateLanguage,
                                                 Duration, Offset, End, Recognized))
    }
};

struct ToDoTask {
    bool IsDone = false;
    std::optional<std::string> Content;

    PARLIVO_JSON(ToDoTask, IsDone, Content)
};

// The saved form of a message list: the two lists as JSON texts, and the summary (null in
// some stored files, kept null when they are written again).
struct DataJSON {
    std::string records;
    std::string tasks;
    std::optional<std::string> summary;
    // What the assistant made before a line was corrected ("summary", "tasks"); written
    // only when something is.
    std::vector<std::string> outdated;

    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& nlohmann_json_j, const DataJSON& nlohmann_json_t) {
        nlohmann_json_j = BasicJsonType::object();
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_TO_ONE, records, tasks, summary))
        if (!nlohmann_json_t.outdated.empty()) nlohmann_json_j["outdated"] = nlohmann_json_t.outdated;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& nlohmann_json_j, DataJSON& nlohmann_json_t) {
        ::parlivo::platform::text::json_detail::RequireObject(nlohmann_json_j, "DataJSON");
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_FROM_ONE, records, tasks, summary, outdated))
    }
};

// The conversation of one record: its utterances, the assistant's to-do list and summary.
// Kept in the data file named by the record id. Main thread only.
//
// Task list convention: empty means no to-do list was generated; otherwise element 0 is the
// marker {IsDone true, Content "GetTask"} and the items follow from element 1.
class MessageList {
public:
    explicit MessageList(std::string recordId = "");

    std::vector<MessageRecord> records;
    std::vector<ToDoTask> tasks;

    // "" when none, also when the file held null.
    const std::string& summary() const;
    // Stores the summary, then saves.
    void SetSummary(std::string value);
    bool Dirty() const { return _dirty; }
    const std::string& RecordID() const { return _recordId; }
    void SetRecordID(std::string id) { _recordId = std::move(id); }

    // Appends an utterance; does not save.
    void AddRecord(const std::string& source, const std::string& translate, const std::string& sourceLanguage,
                   const std::string& translateLanguage, double duration, std::optional<double> offset = std::nullopt,
                   std::optional<double> end = std::nullopt);
    // Appends a task, then saves.
    void AddTask(bool isDone, const std::string& content);
    // Sets IsDone of the task at index, then saves. Throws std::out_of_range (changing
    // nothing) for an index outside the task list.
    void UpdateTask(int index, bool isDone);

    // The user's correction of a line: its new text and translation, then saves. The
    // recognised text stays in Recognized (a correction back to it drops it again); a
    // summary and a to-do list made before are marked out of date. Throws
    // std::out_of_range (changing nothing) for an index outside the list.
    void CorrectRecord(std::size_t index, const std::string& source, const std::string& translate);
    // "summary" and "tasks" while they were made before the last correction.
    const std::vector<std::string>& Outdated() const { return _outdated; }
    bool IsOutdated(const std::string& what) const;

    // Writes the list under RecordID and returns true; a list without utterances writes
    // nothing and returns false. Write failures throw.
    bool Save();
    // Reads the list of a record id (the data folder's path, if given, is dropped). Accepts
    // the current form and the older bare array of utterances, and rewrites the older form.
    // Never fails: a missing file gives an empty list, a file of neither form gives what
    // could be read and is left as it is.
    static std::shared_ptr<MessageList> Load(const std::string& name);

    // Every Source followed by one space ("" for none).
    std::string GetAllText() const;
    // Source, newline, Translate, two newlines, per utterance.
    std::string GetExportText() const;
    // "√" or "×", two spaces, Content and a newline per task after the marker.
    std::string GetExportTask() const;

    std::string ToText() const;

private:
    std::optional<std::string> _summary{std::string()};
    std::vector<std::string> _outdated;
    bool _dirty = false;
    std::string _recordId;
};

} // namespace parlivo::data
