/*
 * Swaps the text and image markers under Root for the current language's content, and can repeat
 * this after a language switch because the authored strings are kept. Init makes the first pass;
 * Refresh walks the tree again and translates from the caches, since the elements by then hold
 * finished text without markers. Each cache is keyed by raw element pointer, and a weak_ptr in the
 * entry tells whether that element still lives, so a new element at a reused address is not given
 * old text. Root must be set before Init or Refresh, which otherwise do nothing.
 */
#include "ui/Localize.h"

#include "ui/Lang.h"

namespace parlivo::ui {

using namespace platform::ui;

namespace {
constexpr std::string_view kOpen = "<LNG>", kClose = "</LNG>";
// The accessible name a layout gives a control whose caption is a glyph or an icon.
const std::string kLabel = "label";
constexpr std::string_view kImgOpen = "IMG_", kImgClose = "_IMG";
} // namespace

std::string Localize::TranslateMarkers(const std::string& authored, bool* hadMarker) {
    std::string out;
    std::size_t pos = 0;
    bool any = false;
    while (pos < authored.size()) {
        auto open = authored.find(kOpen, pos);
        if (open == std::string::npos) break;
        // In "<LNG>Record</LNG> 3" the tags start at 0 and 11, so the key is the 6 characters from
        // 5 and the search resumes at 17. An opening tag with no end stops the loop and is copied
        // out as plain text.
        auto close = authored.find(kClose, open + kOpen.size());
        if (close == std::string::npos) break;
        any = true;
        out.append(authored, pos, open - pos);
        out += Lang::K(authored.substr(open + kOpen.size(), close - open - kOpen.size()));
        pos = close + kClose.size();
    }
    out.append(authored, pos, std::string::npos);
    if (hadMarker) *hadMarker = any;
    return any ? out : authored;
}

std::vector<std::string> Localize::ImageKeys(const std::string& key) {
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while (true) {
        auto open = key.find(kImgOpen, pos);
        if (open == std::string::npos) break;
        auto close = key.find(kImgClose, open + kImgOpen.size());
        if (close == std::string::npos) break;
        // "IMG_a_IMGIMG_b_IMG" gives "a", then "b": the first end marker starts at 5 and the
        // search resumes at 9.
        keys.push_back(key.substr(open + kImgOpen.size(), close - open - kImgOpen.size()));
        pos = close + kImgClose.size();
    }
    return keys;
}

void Localize::TranslateText(Element* e, bool refresh) {
    auto it = cachedLabels.find(e);
    if (refresh && it != cachedLabels.end() && !it->second.first.expired()) {
        e->SetText(TranslateMarkers(it->second.second));
        return;
    }
    bool had = false;
    std::string translated = TranslateMarkers(e->Text(), &had);
    if (!had) return;
    // Has to come before SetText, while Text() still returns the authored string. A live entry is
    // left as it is.
    if (it == cachedLabels.end() || it->second.first.expired()) cachedLabels[e] = {e->Shared(), e->Text()};
    e->SetText(translated);
}

void Localize::TranslateLabel(Element* e, bool refresh) {
    auto it = cachedNames.find(e);
    if (refresh && it != cachedNames.end() && !it->second.first.expired()) {
        e->SetAttribute(kLabel, TranslateMarkers(it->second.second));
        return;
    }
    auto authored = e->GetAttribute(kLabel);
    if (!authored) return;
    bool had = false;
    std::string translated = TranslateMarkers(*authored, &had);
    if (!had) return;
    if (it == cachedNames.end() || it->second.first.expired()) cachedNames[e] = {e->Shared(), *authored};
    e->SetAttribute(kLabel, translated);
}

void Localize::ApplyImages(Element* e, const std::string& key) {
    for (auto& k : ImageKeys(key)) {
        // The keys are candidates in order: the first path the element accepts wins, and if none
        // does the background stays unchanged.
        std::string path = Lang::I(k);
        if (path.empty()) continue;
        if (e->SetBackgroundImage(path)) return;
    }
}

void Localize::TakeImage(Element* e) {
    if (!cachedImages.count(e) || cachedImages[e].first.expired()) cachedImages[e] = {e->Shared(), e->ViewDataKey()};
    ApplyImages(e, e->ViewDataKey());
}

void Localize::Init() {
    if (!Root) return;
    Walk(Root, [&](Element* e) {
        TranslateText(e, false);
        TranslateLabel(e, false);
        if (e == Root || ImageKeys(e->ViewDataKey()).empty()) return true;
        if (e->HasBackgroundImage()) {
            TakeImage(e);
        } else {
            // A background from a style sheet is known once the page has measured the
            // element: its image is swapped then.
            auto id = e->RegisterCallback("geometrychanged", [this, e](UIEvent&) {
                // The event can come repeatedly; the cache entry makes later ones do nothing, also
                // when Refresh has already taken the image.
                if (!cachedImages.count(e) && e->HasBackgroundImage()) TakeImage(e);
            });
            waitingImages.push_back({e->Shared(), id});
        }
        return true;
    });
}

// Handles texts and labels only, not images. Refresh walks from Root, so the subtree has to hang
// below Root to follow later language switches.
void Localize::Adopt(Element* subtree) {
    if (!subtree) return;
    Walk(subtree, [&](Element* e) {
        TranslateText(e, false);
        TranslateLabel(e, false);
        return true;
    });
}

void Localize::Refresh() {
    if (!Root) return;
    Walk(Root, [&](Element* e) {
        TranslateText(e, true);
        TranslateLabel(e, true);
        if (e == Root) return true;
        auto it = cachedImages.find(e);
        if (it != cachedImages.end() && !it->second.first.expired()) {
            // Uses the key stored when the image was first taken, not the element's present one.
            ApplyImages(e, it->second.second);
        } else if (e->HasBackgroundImage() && !ImageKeys(e->ViewDataKey()).empty()) {
            cachedImages[e] = {e->Shared(), e->ViewDataKey()};
            ApplyImages(e, e->ViewDataKey());
        }
        return true;
    });
    // Entries whose elements went away.
    std::erase_if(cachedLabels, [](auto& kv) { return kv.second.first.expired(); });
    std::erase_if(cachedNames, [](auto& kv) { return kv.second.first.expired(); });
    std::erase_if(cachedImages, [](auto& kv) { return kv.second.first.expired(); });
}

void Localize::OnDestroy() {
    // The waiting callbacks capture this, so they must be gone before the component is. Elements
    // that have already died fail the lock and need nothing.
    for (auto& [element, id] : waitingImages) {
        if (auto e = element.lock()) e->UnregisterCallback(id);
    }
    waitingImages.clear();
    cachedLabels.clear();
    cachedNames.clear();
    cachedImages.clear();
}

} // namespace parlivo::ui
