#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Component.h"

namespace parlivo::platform::engine {

// A node of the scene: a name, an active flag, components and children. The player owns
// the root objects; every object owns its children and its components. Destruction is
// deferred to the end of the frame.
class SceneObject {
public:
    // Creates an object under parent, or as a root object of the player when parent is null.
    static SceneObject* Create(std::string name, SceneObject* parent = nullptr);
    // Marks the object (and its subtree) for destruction at the end of this frame.
    static void Destroy(SceneObject* object);
    static void Destroy(Component* component);

    ~SceneObject();

    const std::string& Name() const { return _name; }
    void SetName(std::string name) { _name = std::move(name); }

    SceneObject* Parent() const { return _parent; }
    // Moves the object under another parent (or to the roots when null).
    void SetParent(SceneObject* parent);
    const std::vector<std::unique_ptr<SceneObject>>& Children() const { return _children; }
    SceneObject* FindChild(const std::string& name) const;

    bool ActiveSelf() const { return _active; }
    bool ActiveInHierarchy() const;
    void SetActive(bool active);
    bool IsDestroyed() const { return _destroyed; }

    // The object survives scene changes (there is one scene; the flag is kept for callers).
    void DontDestroyOnLoad() { _persistent = true; }
    bool IsPersistent() const { return _persistent; }

    template <typename T, typename... Args>
    T& AddComponent(Args&&... args) {
        auto owned = std::make_unique<T>(std::forward<Args>(args)...);
        T& ref = *owned;
        Attach(std::move(owned));
        return ref;
    }

    template <typename T>
    T* GetComponent() const {
        for (auto& c : _components) {
            if (c->IsDestroyed()) continue;
            if (auto* t = dynamic_cast<T*>(c.get())) return t;
        }
        return nullptr;
    }

    template <typename T>
    void GetComponentsInChildren(std::vector<T*>& out, bool includeInactive = false) const {
        if (!includeInactive && !ActiveInHierarchy()) return;
        for (auto& c : _components) {
            if (c->IsDestroyed()) continue;
            if (auto* t = dynamic_cast<T*>(c.get())) {
                if (includeInactive || c->Enabled()) out.push_back(t);
            }
        }
        for (auto& child : _children) child->GetComponentsInChildren(out, includeInactive);
    }

    const std::vector<std::unique_ptr<Component>>& Components() const { return _components; }

private:
    friend class Player;
    friend class Component;
    explicit SceneObject(std::string name) : _name(std::move(name)) {}

    void Attach(std::unique_ptr<Component> component);
    void PropagateActivation();
    void MarkDestroyed();
    void SweepDestroyed(); // runs OnDestroy and frees what was marked

    std::string _name;
    SceneObject* _parent = nullptr;
    std::vector<std::unique_ptr<SceneObject>> _children;
    std::vector<std::unique_ptr<Component>> _components;
    bool _active = true;
    bool _destroyed = false;
    bool _persistent = false;
};

} // namespace parlivo::platform::engine

namespace parlivo::platform::engine {
template <typename T>
T* Component::GetComponent() const {
    return _object->GetComponent<T>();
}
} // namespace parlivo::platform::engine
