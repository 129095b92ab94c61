/*
 * Passes each try through two gates before comparing it: a wait shared by all addresses, then the
 * address's own. A wrong try feeds both a sliding window of times and the address's set of
 * digests, and may start either wait. Time comes only from the caller's now, which must not run
 * backwards, and calls must not overlap.
 */
#include "platform/http/CodeAttempts.h"

#include <algorithm>
#include <cmath>

#include <openssl/sha.h>

#include "platform/engine/Log.h"
#include "platform/http/HttpText.h"

namespace parlivo::platform::http {

CodeAttempts::Result CodeAttempts::Check(const std::string& peer, std::string_view given, std::string_view expected,
                                         double now) {
    // Waits come before the comparison, so even the right code is refused until they end.
    if (now < _allLockedUntil) return Result::Locked;
    auto it = _peers.find(peer);
    if (it != _peers.end() && now < it->second.lockedUntil) return Result::Locked;
    if (SameSecret(given, expected)) {
        if (it != _peers.end()) _peers.erase(it);
        return Result::Accepted;
    }
    while (!_recentWrong.empty() && _recentWrong.front() <= now - GlobalWindow) _recentWrong.pop_front();
    _recentWrong.push_back(now);
    // The 20th wrong try within 60 s starts the shared wait; clearing the times lets the next
    // count start from zero.
    if (_recentWrong.size() >= GlobalBudget) {
        _allLockedUntil = now + GlobalWindow;
        _recentWrong.clear();
        if (!_attackSaid) {
            _attackSaid = true;
            Log::Warning("pairing is under attack: " + std::to_string(GlobalBudget) + " wrong pairing codes within " +
                         std::to_string(static_cast<long long>(GlobalWindow)) + " s from " +
                         std::to_string(_peers.size() + (it == _peers.end() ? 1 : 0)) +
                         " addresses; every address waits before its next try");
        }
    }
    auto& p = _peers[peer];
    // Kept as a digest: the wrong codes are someone's guesses, nothing to hold on to.
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), md);
    if (!p.tried.insert(std::string(reinterpret_cast<const char*>(md), sizeof md)).second) return Result::Wrong;
    if (++p.wrong >= FreeTries) {
        // The count outlives the wait: the 5th distinct wrong code gives 60 s, the 6th 120 s, the
        // 7th 240 s.
        p.wait = p.wrong == FreeTries ? FirstWait : p.wait * 2;
        p.lockedUntil = now + p.wait;
        Log::Warning("pairing code: " + std::to_string(p.wrong) + " wrong tries from " + peer + "; next try in " +
                     std::to_string(static_cast<long long>(std::lround(p.wait))) + " s");
    }
    return Result::Wrong;
}

// The longer wait counts: 20 s shared and 90 s own give 90.
double CodeAttempts::WaitLeft(const std::string& peer, double now) const {
    double all = now < _allLockedUntil ? _allLockedUntil - now : 0;
    auto it = _peers.find(peer);
    if (it == _peers.end() || now >= it->second.lockedUntil) return all;
    return std::max(all, it->second.lockedUntil - now);
}

} // namespace parlivo::platform::http
