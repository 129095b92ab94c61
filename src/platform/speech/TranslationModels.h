#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/models/ModelStore.h"

namespace parlivo::platform::neural {
class TranslationModel;
}

namespace parlivo::platform::speech {

// The text translation models of the neural engine: which repositories serve a direction,
// which of them are on the device, their downloads, and the loaded ones, kept in a
// least-recently-used set within a memory budget. Process-wide and thread-safe.
class TranslationModels {
public:
    struct Candidate {
        std::string Repo;   // "Helsinki-NLP/opus-mt-en-zh"
        std::string Family; // "marian", "m2m_100", "t5"
        std::string From, To; // the direction it serves here (language codes)
    };
    // The models that translate a direction directly, best first: the opus-mt pair, then
    // T5 for its trained directions, then M2M100 for any pair of its languages.
    static std::vector<Candidate> Candidates(const std::string& from, const std::string& to);

    // The first candidate whose files are on this device.
    static std::optional<Candidate> OnDevice(const std::string& from, const std::string& to);
    // The first candidate that is on the device or not known to be refused by the hub.
    static std::optional<Candidate> Reachable(const std::string& from, const std::string& to);
    // Marks a repository the hub refused (403, 404): not asked for again in this process.
    static void MarkUnavailable(const std::string& repo);
    static bool Unavailable(const std::string& repo);

    // The loaded model of a candidate on the device; loads it (reading files: worker
    // threads only), evicting the least recently used ones beyond the budget. NotFound
    // when its files are not on this device, else the error of reading them.
    static Result<std::shared_ptr<const neural::TranslationModel>> Load(const Candidate& candidate);
    // A model folder given by the user, loaded the same way (its direction from the caller).
    static Result<std::shared_ptr<const neural::TranslationModel>> LoadFolder(const std::string& folder,
                                                                              const std::string& from,
                                                                              const std::string& to);

    // Bytes the loaded models may take (speech.translationMemoryMB); 0: one model at a time.
    static void SetMemoryBudget(std::uint64_t bytes);
    static std::uint64_t MemoryBudget();
    static std::uint64_t LoadedBytes();
    // The beam of sessions' translations (speech.translationBeam; 1: greedy).
    static void SetBeam(int beam);
    static int Beam();
    static std::vector<std::string> Loaded(); // keys, most recently used first

    // Fetches a candidate now (the command line; background downloads use StartFetch).
    static models::FetchResult Fetch(const Candidate& candidate, std::function<void(const models::FetchProgress&)> progress,
                                     const std::atomic<bool>* cancel);
    // Fetches the reachable candidate of a direction in the background, one at a time;
    // a refusal marks it unavailable, so the next call asks for the next candidate.
    static void StartFetch(const std::string& from, const std::string& to);
    static bool Fetching();
    // Waits for the background fetch (tests, shutdown).
    static void WaitForFetch();
};

} // namespace parlivo::platform::speech
