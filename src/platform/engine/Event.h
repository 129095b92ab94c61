#pragma once
#include <functional>
#include <utility>
#include <vector>

namespace parlivo::platform {

// A multicast callback. Subscribers are kept in the order they were added; Add returns
// a handle for Remove. Invoking with no subscribers does nothing. Subscribers may add or
// remove subscribers while the event is being raised: the raise works on a copy.
template <typename... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;

    int Add(Handler handler) {
        int id = ++_nextId;
        _handlers.emplace_back(id, std::move(handler));
        return id;
    }

    void Remove(int id) {
        std::erase_if(_handlers, [id](const auto& entry) { return entry.first == id; });
    }

    void Clear() { _handlers.clear(); }
    bool HasSubscribers() const { return !_handlers.empty(); }
    std::size_t Count() const { return _handlers.size(); }

    void Invoke(Args... args) const {
        if (_handlers.empty()) return;
        auto copy = _handlers;
        for (auto& [id, handler] : copy) {
            handler(args...);
        }
    }

    void operator()(Args... args) const { Invoke(std::forward<Args>(args)...); }

private:
    int _nextId = 0;
    std::vector<std::pair<int, Handler>> _handlers;
};

} // namespace parlivo::platform
