/*
 * Keeps a table of held connections and makes room in it by closing the one that has waited
 * longest. Admit adds an entry and returns a Slot; the Slot marks its entry busy or waiting and
 * removes it when destroyed. Slots refer to the table weakly, so one that outlives its
 * ConnectionLimits does nothing.
 */
#include "platform/http/ConnectionLimits.h"

namespace parlivo::platform::http {

struct ConnectionTable {
    struct Entry {
        std::string peer;
        std::function<void()> close;
        bool waiting = false;
        // A running number, not a time: the smallest is the oldest wait, and no two waits tie.
        std::uint64_t waitingSince = 0; // order of the wait's start
    };
    ConnectionLimits::Options options;
    std::map<std::uint64_t, Entry> entries;
    std::map<std::string, std::size_t> perPeer;
    std::uint64_t nextId = 1;
    std::uint64_t tick = 0;
    std::uint64_t evicted = 0;
    std::uint64_t refused = 0;

    // Closes the oldest waiting connection (of peer, when given); false when none waits.
    bool EvictOldest(const std::string* peer) {
        auto best = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (!it->second.waiting || (peer && it->second.peer != *peer)) continue;
            if (best == entries.end() || it->second.waitingSince < best->second.waitingSince) best = it;
        }
        if (best == entries.end()) return false;
        // The callback is moved out and the entry removed first, because close may destroy the
        // Slot, whose destructor calls Remove again and then finds nothing to count down twice.
        auto close = std::move(best->second.close);
        Remove(best->first);
        ++evicted;
        if (close) close();
        return true;
    }

    void Remove(std::uint64_t id) {
        auto it = entries.find(id);
        if (it == entries.end()) return;
        if (auto p = perPeer.find(it->second.peer); p != perPeer.end() && --p->second == 0) perPeer.erase(p);
        entries.erase(it);
    }
};

ConnectionLimits::Slot::~Slot() {
    if (auto table = _table.lock()) table->Remove(_id);
}

void ConnectionLimits::Slot::Waiting(bool waiting) {
    auto table = _table.lock();
    if (!table) return;
    auto it = table->entries.find(_id);
    if (it == table->entries.end()) return;
    it->second.waiting = waiting;
    // Calling this again with true moves the connection to the back of the eviction order.
    if (waiting) it->second.waitingSince = ++table->tick;
}

ConnectionLimits::ConnectionLimits(Options options) : _table(std::make_shared<ConnectionTable>()) {
    _table->options = options;
}

ConnectionLimits::~ConnectionLimits() = default;

std::unique_ptr<ConnectionLimits::Slot> ConnectionLimits::Admit(const std::string& peer, std::function<void()> close) {
    auto& t = *_table;
    // An address at its cap gives up one of its own waiting connections, so it can't push out
    // those of others. That also frees a place under the server cap tested next.
    if (auto p = t.perPeer.find(peer); p != t.perPeer.end() && p->second >= t.options.perAddress) {
        if (!t.EvictOldest(&peer)) {
            ++t.refused;
            return nullptr;
        }
    }
    if (t.entries.size() >= t.options.perServer && !t.EvictOldest(nullptr)) {
        ++t.refused;
        return nullptr;
    }
    std::unique_ptr<Slot> slot(new Slot());
    slot->_table = _table;
    slot->_id = t.nextId++;
    // A new connection starts as waiting, so it can be evicted before its first request arrives.
    t.entries[slot->_id] = ConnectionTable::Entry{peer, std::move(close), true, ++t.tick};
    ++t.perPeer[peer];
    return slot;
}

std::size_t ConnectionLimits::ShedWaiting(std::size_t count) {
    std::size_t shed = 0;
    while (shed < count && _table->EvictOldest(nullptr)) ++shed;
    return shed;
}

std::size_t ConnectionLimits::Held() const { return _table->entries.size(); }
std::uint64_t ConnectionLimits::Evicted() const { return _table->evicted; }
std::uint64_t ConnectionLimits::Refused() const { return _table->refused; }

} // namespace parlivo::platform::http
