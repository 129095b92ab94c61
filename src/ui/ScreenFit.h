#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/engine/Component.h"
#include "platform/engine/Event.h"
#include "platform/ui/Document.h"

namespace parlivo::ui {

// Scales the document to the design size and keeps content out of the unsafe margins by
// giving the fitted element borders as wide as them; raises OnSetOk once, one frame after
// the fitted element's size is first known.
class ScreenFit : public platform::engine::Component {
public:
    static inline int DesignWidth = 720;
    static inline int DesignHeight = 1560;

    ScreenFit(platform::ui::Document* document, std::string elementName)
        : m_Document(document), m_ElementName(std::move(elementName)) {}

    platform::ui::Element* RootElement() const { return _Root; }
    float LeftBorder() const { return _LeftBorder; }
    float RightBorder() const { return _RightBorder; }
    float TopBorder() const { return _TopBorder; }
    float BottomBorder() const { return _BottomBorder; }
    const std::string& ElementName() const { return m_ElementName; }
    float Multiplier() const { return m_Multiplier; }
    bool Fitted() const { return _fitted; }

    platform::Event<> OnSetOk;
    platform::ui::Color m_BorderColor{0, 0, 0, 1};

protected:
    void Awake() override;
    void Update() override;
    void OnDestroy() override;

private:
    void Fit();
    void ApplySafeArea();

    platform::ui::Document* m_Document;
    std::string m_ElementName;
    float m_Multiplier = 1;
    platform::ui::Element* _Root = nullptr;
    std::weak_ptr<platform::ui::Element> _rootRef; // the document may go first
    float _LeftBorder = 0, _RightBorder = 0, _TopBorder = 0, _BottomBorder = 0;
    float _screenWidth = 0, _screenHeight = 0;
    platform::ui::Rect safeArea;
    bool _scaled = false;
    bool _fitted = false;
    std::uint64_t _sizeKnownFrame = 0;
    platform::ui::Element::CallbackId _geometryCallback = 0;
    int _screenSubscription = 0;
};

} // namespace parlivo::ui
