/*
 * Keeps the scene tree and tells components about changes in their state. Attaching, enabling,
 * activating and reparenting all lead to UpdateActivation, which compares the present state with
 * what the component was last told and calls Awake, OnEnable or OnDisable as needed. Destruction
 * has two stages: marking calls OnDisable at once and leaves the memory in place, and the sweep
 * later calls OnDestroy and frees.
 */
#include "platform/engine/SceneObject.h"

#include <algorithm>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"

namespace parlivo::platform::engine {

const std::string& Component::Name() const { return _object->Name(); }

void Component::SetEnabled(bool enabled) {
    if (_enabled == enabled) return;
    _enabled = enabled;
    UpdateActivation();
}

bool Component::IsActiveAndEnabled() const {
    return !_destroyed && _enabled && _object && _object->ActiveInHierarchy();
}

// Awake runs once, when the object is first active, even if the component is disabled. _enabled is
// read after it, so a component that disables itself in Awake gets no OnEnable. _activeNotified
// pairs each OnDisable with an earlier OnEnable and is set before the call, so a nested change
// sees the right state.
void Component::UpdateActivation() {
    bool objectActive = _object && !_destroyed && _object->ActiveInHierarchy();
    if (objectActive && !_awake) {
        _awake = true;
        Awake();
    }
    bool active = objectActive && _enabled;
    if (active && !_activeNotified) {
        _activeNotified = true;
        OnEnable();
    } else if (!active && _activeNotified) {
        _activeNotified = false;
        OnDisable();
    }
}

// The returned pointer does not own the object; the parent or the player does. Making a root needs
// a running player, as Player::Instance aborts without one.
SceneObject* SceneObject::Create(std::string name, SceneObject* parent) {
    std::unique_ptr<SceneObject> object(new SceneObject(std::move(name)));
    SceneObject* raw = object.get();
    if (parent) {
        raw->_parent = parent;
        parent->_children.push_back(std::move(object));
    } else {
        Player::Instance().AdoptRoot(std::move(object));
    }
    return raw;
}

SceneObject::~SceneObject() = default;

void SceneObject::Destroy(SceneObject* object) {
    if (!object || object->_destroyed) return;
    object->MarkDestroyed();
    if (auto* player = Player::Current()) player->_destroyPending = true;
}

void SceneObject::Destroy(Component* component) {
    if (!component || component->_destroyed) return;
    bool wasActive = component->_activeNotified;
    // Set before OnDisable, so a Destroy of the same component from inside that step returns
    // early.
    component->_destroyed = true;
    if (wasActive) {
        component->_activeNotified = false;
        component->OnDisable();
    }
    if (auto* player = Player::Current()) player->_destroyPending = true;
}

// Works from the leaves up: children get OnDisable before this object's own components. What was
// marked earlier is passed over, so OnDisable is not repeated.
void SceneObject::MarkDestroyed() {
    _destroyed = true;
    for (auto& child : _children) {
        if (!child->_destroyed) child->MarkDestroyed();
    }
    for (auto& c : _components) {
        if (c->_destroyed) continue;
        bool wasActive = c->_activeNotified;
        c->_destroyed = true;
        if (wasActive) {
            c->_activeNotified = false;
            c->OnDisable();
        }
    }
}

void SceneObject::SweepDestroyed() {
    // Children first, so a parent's OnDestroy sees its subtree already gone.
    for (auto& child : _children) child->SweepDestroyed();
    // Dead children leave the list here but are freed only at the end, after this object's
    // components have had OnDestroy. Their own OnDestroy steps already ran in the recursive call
    // above.
    std::vector<std::unique_ptr<SceneObject>> dead;
    for (auto it = _children.begin(); it != _children.end();) {
        if ((*it)->_destroyed) {
            dead.push_back(std::move(*it));
            it = _children.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::unique_ptr<Component>> deadComponents;
    for (auto it = _components.begin(); it != _components.end();) {
        if ((*it)->_destroyed) {
            deadComponents.push_back(std::move(*it));
            it = _components.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& c : deadComponents) {
        try {
            // A component whose object was never active had no Awake, so it gets no OnDestroy
            // either.
            if (c->_awake) c->OnDestroy();
        } catch (const std::exception& e) {
            Log::Error(std::string("OnDestroy failed: ") + e.what());
        }
    }
    deadComponents.clear();
    dead.clear();
}

// Ownership moves from the old list to the new one through self, so the object is not freed on the
// way. Activation is worked out again at the end, because the new ancestors may be inactive where
// the old ones were active, or the reverse.
void SceneObject::SetParent(SceneObject* parent) {
    if (parent == _parent) return;
    std::unique_ptr<SceneObject> self;
    if (_parent) {
        auto& siblings = _parent->_children;
        auto it = std::find_if(siblings.begin(), siblings.end(), [this](auto& c) { return c.get() == this; });
        self = std::move(*it);
        siblings.erase(it);
    } else {
        self = Player::Instance().ReleaseRoot(this);
    }
    _parent = parent;
    if (parent) {
        parent->_children.push_back(std::move(self));
    } else {
        Player::Instance().AdoptRoot(std::move(self));
    }
    PropagateActivation();
}

SceneObject* SceneObject::FindChild(const std::string& name) const {
    for (auto& child : _children) {
        if (child->_name == name && !child->_destroyed) return child.get();
    }
    return nullptr;
}

bool SceneObject::ActiveInHierarchy() const {
    for (const SceneObject* o = this; o; o = o->_parent) {
        if (!o->_active) return false;
    }
    return true;
}

void SceneObject::SetActive(bool active) {
    if (_active == active) return;
    _active = active;
    PropagateActivation();
}

void SceneObject::PropagateActivation() {
    // Visits the whole subtree, including children whose own flag is off; a component whose state
    // did not change gets no call.
    for (auto& c : _components) c->UpdateActivation();
    for (auto& child : _children) child->PropagateActivation();
}

void SceneObject::Attach(std::unique_ptr<Component> component) {
    // The owner is set and the component stored before UpdateActivation, because Awake may run
    // inside it and ask for the object's name or other components. On an inactive object Awake
    // waits until activation.
    component->_object = this;
    Component* raw = component.get();
    _components.push_back(std::move(component));
    raw->UpdateActivation();
}

} // namespace parlivo::platform::engine
