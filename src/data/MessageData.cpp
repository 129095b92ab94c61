/*
 * Holds one conversation and keeps its stored copy in step, as a JSON text written through
 * LocalData under the record id. Edits change the public lists or the private summary and then
 * call Save, except AddRecord, which leaves saving to its caller. Load goes the other way: it
 * cleans the id, reads the text, tries the current form and then the older one, and hands back a
 * list in every branch. The out-of-date marks tie the parts together: correcting a line sets them,
 * and making the summary or to-do list anew takes them off.
 */
#include "data/MessageData.h"

#include <algorithm>
#include <stdexcept>

#include "data/LocalData.h"
#include "platform/engine/Log.h"
#include "platform/store/DamagedFiles.h"

namespace parlivo::data {

using platform::Log;
namespace text = platform::text;

MessageList::MessageList(std::string recordId) : _recordId(std::move(recordId)) {}

const std::string& MessageList::summary() const {
    // A reference has to point at something when the stored summary is null, hence the static
    // empty string. _summary itself stays null, so ToText writes null back.
    static const std::string none;
    return _summary ? *_summary : none;
}

void MessageList::SetSummary(std::string value) {
    _summary = std::move(value);
    // The new summary is made from the lines as they are now, so an earlier mark no longer
    // applies.
    std::erase(_outdated, "summary");
    _dirty = true;
    Save();
}

void MessageList::AddRecord(const std::string& source, const std::string& translate,
                            const std::string& sourceLanguage, const std::string& translateLanguage, double duration,
                            std::optional<double> offset, std::optional<double> end) {
    // Values are given in the order the fields are declared. Recognized is last and left out, so a
    // new line starts uncorrected.
    records.push_back({source, translate, sourceLanguage, translateLanguage, duration, offset, end});
    _dirty = true;
}

void MessageList::AddTask(bool isDone, const std::string& content) {
    // A new list begins with its marker: it is made from the lines as they are now.
    if (tasks.empty()) std::erase(_outdated, "tasks");
    tasks.push_back({isDone, content});
    _dirty = true;
    Save();
}

void MessageList::UpdateTask(int index, bool isDone) {
    // With three tasks, 0 to 2 pass. Index 0 is the marker, so the first real item is index 1.
    if (index < 0 || static_cast<std::size_t>(index) >= tasks.size()) {
        throw std::out_of_range("task index " + std::to_string(index) + " is outside the task list of " +
                                std::to_string(tasks.size()));
    }
    tasks[static_cast<std::size_t>(index)].IsDone = isDone;
    _dirty = true;
    Save();
}

void MessageList::CorrectRecord(std::size_t index, const std::string& source, const std::string& translate) {
    if (index >= records.size()) {
        throw std::out_of_range("line " + std::to_string(index) + " is outside the list of " + std::to_string(records.size()));
    }
    auto& r = records[index];
    // Only the first correction stores the recognised text: "helo" changed to "hello" keeps
    // "helo", and a further change to "hallo" still keeps "helo". This must run before Source is
    // overwritten below.
    if (!r.Recognized) r.Recognized = r.Source.value_or("");
    if (source == *r.Recognized) r.Recognized.reset();
    r.Source = source;
    r.Translate = translate;
    auto mark = [this](const char* what) {
        if (std::find(_outdated.begin(), _outdated.end(), what) == _outdated.end()) _outdated.push_back(what);
    };
    // Only what exists can be out of date, and each mark is entered once however many lines are
    // corrected.
    if (!summary().empty()) mark("summary");
    if (!tasks.empty()) mark("tasks");
    _dirty = true;
    Save();
}

bool MessageList::IsOutdated(const std::string& what) const {
    return std::find(_outdated.begin(), _outdated.end(), what) != _outdated.end();
}

std::string MessageList::ToText() const {
    // Both lists are turned into JSON text first and stored as strings inside the outer object, so
    // Load parses twice: the object, then each string.
    DataJSON data{text::ToJson(records), text::ToJson(tasks), _summary, _outdated};
    return text::ToJson(data);
}

bool MessageList::Save() {
    // A summary or task set on a list without utterances therefore stays in memory, and a file
    // already there is not touched.
    if (records.empty()) return false;
    LocalData::SaveData(_recordId, ToText());
    return true;
}

std::shared_ptr<MessageList> MessageList::Load(const std::string& name) {
    auto list = std::make_shared<MessageList>();
    std::string id = name;
    try {
        auto folder = LocalData::DataFolder().string();
        // An empty folder text would be found at position 0 again and again while erasing nothing,
        // so it must end the loop.
        for (auto pos = id.find(folder); !folder.empty() && pos != std::string::npos; pos = id.find(folder)) {
            id.erase(pos, folder.size());
        }
        while (!id.empty() && id.front() == '/') id.erase(0, 1);
    } catch (const std::exception&) {
        // No data folder: the read below reports it.
    }
    list->_recordId = id;

    std::string content;
    try {
        content = LocalData::LoadData(id);
    } catch (const std::exception& e) {
        Log::Error("=== MessageList cannot read " + id + ": " + e.what());
        // Returned without a save, so the file that could not be read is not written over.
        return list;
    }
    if (content.empty() && LocalData::Exists(id)) {
        // A saved list always holds an utterance, so an empty file is damage: kept aside.
        platform::store::KeepAside(LocalData::DataFolder() / id, "the file is empty");
    }
    if (content.empty()) {
        list->_dirty = true;
        list->Save();
        return list;
    }

    // Parsing fills the list step by step; a file of neither form keeps what was read.
    std::string error;
    bool current = false;
    try {
        auto data = text::FromJson<DataJSON>(content);
        // Assigned one at a time on purpose: if the tasks text is broken, the records read here
        // survive the failed second attempt below, which assigns only after a complete parse.
        list->records = text::FromJson<std::vector<MessageRecord>>(data.records);
        list->tasks = text::FromJson<std::vector<ToDoTask>>(data.tasks);
        list->_summary = data.summary;
        list->_outdated = data.outdated;
        current = true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!current) {
        try {
            list->records = text::FromJson<std::vector<MessageRecord>>(content);
            list->tasks.clear();
            list->_summary = std::string();
            Log::Info("=== MessageList " + id + " upgraded from the older form");
        } catch (const std::exception& e) {
            Log::Error("=== MessageList " + id + " is in neither form: " + error + " / " + e.what());
            // Kept aside, so no later save of this list writes over it.
            platform::store::KeepAside(LocalData::DataFolder() / id, "not a message list");
            list->_dirty = true;
            return list;
        }
    }
    list->_dirty = true;
    list->Save();
    return list;
}

std::string MessageList::GetAllText() const {
    std::string out;
    for (auto& r : records) {
        out += r.Source.value_or("");
        out += ' ';
    }
    return out;
}

std::string MessageList::GetExportText() const {
    std::string out;
    for (auto& r : records) {
        out += r.Source.value_or("");
        out += '\n';
        out += r.Translate.value_or("");
        out += "\n\n";
    }
    return out;
}

std::string MessageList::GetExportTask() const {
    std::string out;
    // Starts after the marker, so an empty list and a list with only its marker both give "".
    for (std::size_t i = 1; i < tasks.size(); ++i) {
        out += tasks[i].IsDone ? "√" : "×";
        out += "  ";
        out += tasks[i].Content.value_or("");
        out += '\n';
    }
    return out;
}

} // namespace parlivo::data
