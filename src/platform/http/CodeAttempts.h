#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace parlivo::platform::http {

// Wrong tries of a secret code, per client address. After FreeTries distinct wrong codes
// the address waits FirstWait seconds before its next try, and each further new wrong code
// doubles the wait; the right code clears the count. The same wrong code again is no new
// guess (a page that reconnects with the code it was once let in with repeats it), so it
// is refused without counting. Codes are compared in constant time. The lock-out is
// logged once when it starts, with the address and the wait, never the code.
// Across all addresses, GlobalBudget wrong codes within GlobalWindow seconds make every
// address wait GlobalWindow seconds, so that a guesser who changes address every few tries
// gains nothing; the first time, one warning says that pairing is under attack.
class CodeAttempts {
public:
    static constexpr int FreeTries = 5;
    static constexpr double FirstWait = 60.0;
    static constexpr std::size_t GlobalBudget = 20;
    static constexpr double GlobalWindow = 60.0;

    enum class Result { Accepted, Wrong, Locked };

    // now: seconds on any steady clock (the caller's, so tests can move it by hand).
    Result Check(const std::string& peer, std::string_view given, std::string_view expected, double now);

    // Seconds peer still has to wait; 0 when it may try.
    double WaitLeft(const std::string& peer, double now) const;

private:
    struct Peer {
        int wrong = 0;
        double lockedUntil = 0;
        double wait = 0;
        std::set<std::string> tried; // digests of the wrong codes already counted
    };
    std::map<std::string, Peer> _peers;
    std::deque<double> _recentWrong; // times of the wrong codes within GlobalWindow, any address
    double _allLockedUntil = 0;
    bool _attackSaid = false;
};

} // namespace parlivo::platform::http
