#include "app/ProfileCheck.h"

#include "app/GameManager.h"
#include "data/RecordData.h"
#include "data/SessionJournal.h"
#include "platform/engine/Log.h"
#include "platform/store/DamagedFiles.h"

namespace parlivo::app {

using platform::Log;

std::vector<std::string> PrepareProfile() {
    std::vector<std::string> lines;
    try {
        data::RecordData::GetTranslationRecords();
        data::RecordData::PhoneRecords().GetRecords();
    } catch (const std::exception& e) {
        Log::Error(std::string("== records cannot be loaded: ") + e.what());
        lines.push_back(e.what());
    }
    data::SessionJournal::Recovery recovery;
    try {
        recovery = data::SessionJournal::RecoverInterrupted();
    } catch (const std::exception& e) {
        Log::Error(std::string("== interrupted sessions cannot be recovered: ") + e.what());
        lines.push_back(std::string("interrupted sessions cannot be recovered: ") + e.what());
    }
    GameManager::Instance().QueueRecoveredRecords(recovery.records);
    auto damaged = platform::store::TakeDamageReports();
    lines.insert(lines.begin(), damaged.begin(), damaged.end());
    lines.insert(lines.end(), recovery.lines.begin(), recovery.lines.end());
    return lines;
}

} // namespace parlivo::app
