#pragma once
#include "platform/engine/Component.h"

namespace parlivo::app {

// Marks the plugin host object; the first one created is the instance.
class PluginManager : public platform::engine::Component {
public:
    static PluginManager* Instance() { return _inst; }

protected:
    void Awake() override {
        if (!_inst) _inst = this;
    }
    void OnDestroy() override {
        if (_inst == this) _inst = nullptr;
    }

private:
    static inline PluginManager* _inst = nullptr;
};

} // namespace parlivo::app
