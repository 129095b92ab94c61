#pragma once
#include <string>

namespace parlivo::platform::engine {

class SceneObject;
class Player;

// A behaviour attached to a scene object. The player calls the lifecycle steps on the
// main thread: Awake when added, OnEnable/OnDisable as the component becomes active or
// inactive, Start once before its first Update, Update every frame while active,
// OnDestroy at the end of the frame in which it was destroyed.
class Component {
public:
    virtual ~Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    SceneObject& Object() const { return *_object; }
    const std::string& Name() const;

    bool Enabled() const { return _enabled; }
    void SetEnabled(bool enabled);
    // True when enabled and its object is active in the hierarchy, and not destroyed.
    bool IsActiveAndEnabled() const;
    bool IsDestroyed() const { return _destroyed; }
    bool HasStarted() const { return _started; }

    template <typename T>
    T* GetComponent() const;

    // Lower values run earlier within each phase of a frame.
    virtual int ExecutionOrder() const { return 0; }

protected:
    Component() = default;

    virtual void Awake() {}
    virtual void OnEnable() {}
    virtual void OnDisable() {}
    virtual void Start() {}
    // Runs before the first-start steps of the frame (the main-thread queue uses it).
    virtual void EarlyUpdate() {}
    virtual void Update() {}
    virtual void LateUpdate() {}
    virtual void OnDestroy() {}
    virtual void OnApplicationPause(bool paused) {}
    virtual void OnApplicationQuit() {}

private:
    friend class SceneObject;
    friend class Player;

    void UpdateActivation();

    SceneObject* _object = nullptr;
    bool _enabled = true;
    bool _awake = false;
    bool _activeNotified = false; // OnEnable was sent and OnDisable not yet
    bool _started = false;
    bool _destroyed = false;
};

} // namespace parlivo::platform::engine

// Component::GetComponent is defined at the end of SceneObject.h.
#include "platform/engine/SceneObject.h"
