#pragma once
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "platform/text/Json.h"

namespace parlivo::data::GlobalUser {

// A persisted per-feature state record. Records derive from UserState<Self> and declare
// their JSON form with PARLIVO_JSON, which gives them ToJsonText and Clone.
class IUserState {
public:
    virtual ~IUserState() = default;
    virtual std::string ToJsonText() const = 0;

    // A deep copy through the record's JSON form, read back as T.
    template <typename T>
    std::shared_ptr<T> Clone() const {
        return std::make_shared<T>(platform::text::FromJson<T>(ToJsonText()));
    }
};

template <typename Derived>
class UserState : public IUserState {
public:
    std::string ToJsonText() const override { return platform::text::ToJson(static_cast<const Derived&>(*this)); }
};

namespace detail {
// The type's name without the app's namespaces, nesting joined with "-"
// ("parlivo::screens::PhoneTranslationDialHistory" -> "PhoneTranslationDialHistory").
std::string TypeKeyFromTypeName(const std::type_info& type);
bool StoreHasKey(const std::string& key);
std::string StoreRead(const std::string& key);
void StoreWrite(const std::string& key, const std::string& text);
void LogReadError(const std::string& key, const std::string& error);
} // namespace detail

// The store key part of a record type: T::StateTypeKey when the type names one, else the
// type's own name.
template <typename T>
std::string TypeKey() {
    if constexpr (requires { T::StateTypeKey; }) {
        return std::string(T::StateTypeKey);
    } else {
        return detail::TypeKeyFromTypeName(typeid(T));
    }
}

// The process-wide cache of state records, each persisted in the settings store under its
// own key. Records are loaded on first request and written only by the save operations.
// Main thread only.
class UserProgress {
public:
    static constexpr const char* UserProgressKey = "UserProgress";

    static UserProgress& Current();

    template <typename T>
    std::shared_ptr<T> GetUserState(const std::string& id) {
        static_assert(std::is_base_of_v<IUserState, T>);
        if (id.empty()) return nullptr;
        if (auto it = userStates.find(id); it != userStates.end()) {
            if (auto typed = std::dynamic_pointer_cast<T>(it->second)) return typed;
        }
        if (!detail::StoreHasKey(id)) return nullptr;
        userStates.erase(id);
        auto value = platform::text::TryFromJson<T>(detail::StoreRead(id));
        if (!value) {
            detail::LogReadError(id, value.error().text);
            return nullptr;
        }
        auto state = std::make_shared<T>(std::move(*value));
        userStates[id] = state;
        return state;
    }

    template <typename T>
    std::shared_ptr<T> GetUserState(const std::string& prefix, const std::string& suffix) {
        return GetUserState<T>(prefix + TypeKey<T>() + suffix);
    }

    // Caches the record; nothing is written.
    template <typename T>
    void SetUserState(const std::string& id, std::shared_ptr<T> state) {
        static_assert(std::is_base_of_v<IUserState, T>);
        userStates[id] = std::move(state);
    }

    template <typename T>
    void SetUserState(std::shared_ptr<T> state, bool save, const std::string& prefix, const std::string& suffix) {
        auto key = prefix + TypeKey<T>() + suffix;
        SetUserState<T>(key, std::move(state));
        if (save) SaveUserState(key);
    }

    // Writes the cached record under id; nothing when none is cached.
    void SaveUserState(const std::string& id);

    template <typename T>
    void SaveUserState(const std::string& prefix, const std::string& suffix) {
        SaveUserState(prefix + TypeKey<T>() + suffix);
    }

    // Forgets the store (a fresh process).
    static void ResetForTests();

private:
    UserProgress() = default;
    std::map<std::string, std::shared_ptr<IUserState>> userStates;
};

} // namespace parlivo::data::GlobalUser
