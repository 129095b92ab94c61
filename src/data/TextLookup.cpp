/*
 * Holds one replaceable lookup function behind a mutex.
 */
#include "data/TextLookup.h"

#include <mutex>

namespace parlivo::data {
namespace {
std::mutex g_mutex;
TextLookup::Function g_lookup;
} // namespace

std::string TextLookup::K(const std::string& key) {
    Function lookup;
    {
        std::lock_guard lock(g_mutex);
        // Copied so that it runs outside the lock; a lookup that itself calls K or Set would
        // otherwise deadlock on g_mutex.
        lookup = g_lookup;
    }
    return lookup ? lookup(key) : key;
}

void TextLookup::Set(Function lookup) {
    std::lock_guard lock(g_mutex);
    g_lookup = std::move(lookup);
}

bool TextLookup::IsSet() {
    std::lock_guard lock(g_mutex);
    return static_cast<bool>(g_lookup);
}

} // namespace parlivo::data
