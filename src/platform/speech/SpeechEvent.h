#pragma once
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace parlivo::platform::speech {

// A multicast callback that engines raise on their own threads. Adding and removing
// handlers is safe from any thread; a raise works on a copy of the handler list, so a
// handler may remove itself. Handlers run on the raising thread.
template <typename Arg>
class SpeechEvent {
public:
    using Handler = std::function<void(Arg)>;

    int Add(Handler handler) {
        std::lock_guard lock(_mutex);
        int id = ++_nextId;
        _handlers.emplace_back(id, std::move(handler));
        return id;
    }

    void Remove(int id) {
        std::lock_guard lock(_mutex);
        std::erase_if(_handlers, [id](const auto& entry) { return entry.first == id; });
    }

    void Clear() {
        std::lock_guard lock(_mutex);
        _handlers.clear();
    }

    bool HasSubscribers() const {
        std::lock_guard lock(_mutex);
        return !_handlers.empty();
    }

    void Invoke(Arg arg) const {
        std::vector<std::pair<int, Handler>> copy;
        {
            std::lock_guard lock(_mutex);
            copy = _handlers;
        }
        for (auto& [id, handler] : copy) handler(arg);
    }

private:
    mutable std::mutex _mutex;
    int _nextId = 0;
    std::vector<std::pair<int, Handler>> _handlers;
};

} // namespace parlivo::platform::speech
