#pragma once
#include <memory>

#include "platform/engine/Component.h"
#include "platform/ui/Document.h"
#include "platform/ui/TestPanel.h"
#include "platform/ui/UIHost.h"

namespace parlivo::platform::ui {

// Keeps the UI host alive for as long as the scene runs.
class UIHostComponent : public engine::Component {
public:
    explicit UIHostComponent(std::unique_ptr<UIHost> host) : _host(std::move(host)) {}
    UIHost& Host() { return *_host; }

protected:
    void OnDestroy() override {
        if (_host) _host->Stop();
        _host.reset();
    }

private:
    std::unique_ptr<UIHost> _host;
};

// Without a page (--headless) nobody measures the documents: lay each one out at its
// reference size so that fitting and everything after it runs.
class HeadlessLayout : public engine::Component {
protected:
    void Update() override {
        for (auto* doc : Document::All()) {
            if (doc->Root().Layout().known) continue;
            TestPanel(*doc).LayoutAll(Rect{0, 0, static_cast<float>(doc->ReferenceWidth()), static_cast<float>(doc->ReferenceHeight())});
        }
    }
};

} // namespace parlivo::platform::ui
