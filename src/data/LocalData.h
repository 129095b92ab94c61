#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace parlivo::data {

// Named UTF-8 text files directly in the application data folder.
class LocalData {
public:
    // Replaces the file atomically (a crash or a full disk leaves the old content or the
    // new one). Throws std::runtime_error when there is no data folder or the write fails,
    // std::invalid_argument when name is not a plain file name.
    static void SaveData(const std::string& name, const std::string& jsonData);
    // The whole text of the file; "" when it does not exist. Throws std::invalid_argument
    // when name is not a plain file name, std::runtime_error when no profile is open.
    static std::string LoadData(const std::string& name);

    // True when the named file exists (any content).
    static bool Exists(const std::string& name);

    // The application data folder of the open profile; throws when none is open.
    static std::filesystem::path DataFolder();

    // Runs inside every following save, after the temporary file is complete and before it
    // replaces the old file; a hook that throws interrupts the save there.
    static void SetBeforeReplaceForTests(std::function<void()> hook);
    static void ResetForTests() { SetBeforeReplaceForTests({}); }
};

} // namespace parlivo::data
