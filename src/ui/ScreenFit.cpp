/*
 * Chooses a reference resolution for the document from the screen's shape, then pads the fitted
 * element by the unsafe margins. Fit runs from Awake and on screen changes until fitting is done.
 * It or the geometry callback notes the frame in which the scaled element has a width, and Update
 * later applies the borders and raises OnSetOk. The screen values read by Fit are the ones the
 * borders are computed from.
 */
#include "ui/ScreenFit.h"

#include <cmath>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/ui/Screen.h"

namespace parlivo::ui {

using platform::Log;
using namespace platform::ui;

namespace {
std::string N(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}
std::string RectText(const Rect& r) {
    return "(x:" + N(r.x) + ", y:" + N(r.y) + ", width:" + N(r.width) + ", height:" + N(r.height) + ")";
}
} // namespace

void ScreenFit::Awake() {
    Fit();
    // The page reports the real screen after start-up; until fitting is done, take it.
    _screenSubscription = Screen::Changed().Add([this] {
        if (!_fitted) Fit();
    });
}

void ScreenFit::OnDestroy() {
    // Both callbacks capture this, so neither may outlive the component.
    Screen::Changed().Remove(_screenSubscription);
    if (auto root = _rootRef.lock(); root && _geometryCallback) root->UnregisterCallback(_geometryCallback);
}

void ScreenFit::Fit() {
    _screenWidth = Screen::Width();
    _screenHeight = Screen::Height();
    safeArea = Screen::SafeArea();
    Log::Info("_screenWidth " + N(_screenWidth) + " _screenHeight " + N(_screenHeight) + " safeArea x " +
              N(safeArea.x + safeArea.width) + " y " + N(safeArea.y + safeArea.height));
    if (!m_Document) {
        Log::Warning("ScreenFit: the UI document or its root element is missing");
        return;
    }
    Element* root = &m_Document->Root();
    Element* target = m_ElementName.empty() ? root : QueryFirst(root, {m_ElementName, {}, std::nullopt});
    if (!target) {
        Log::Warning("ScreenFit: the element to fit (" + m_ElementName + ") was not found");
        return;
    }
    // Fit can run several times; the callback is registered once per target and moved if the
    // target changes.
    if (_Root != target) {
        if (auto old = _rootRef.lock(); old && _geometryCallback) old->UnregisterCallback(_geometryCallback);
        _Root = target;
        _rootRef = target->Shared();
        _geometryCallback = _Root->RegisterCallback("geometrychanged", [this](UIEvent&) {
            if (!_sizeKnownFrame && _scaled && _Root->Layout().layout.width > 0) {
                auto* p = platform::engine::Player::Current();
                // Zero means the size is not known yet, hence the + 1, which keeps the value
                // nonzero even in frame 0.
                _sizeKnownFrame = p ? p->FrameCount() + 1 : 1;
            }
        });
    }
    if (!m_Document->ScalesWithScreen()) return;
    float a = _screenWidth, b = _screenHeight;
    float aspect = std::max(a, b) / std::min(a, b);
    // The design ratio is 1560 / 720, about 2.167. A 1080 x 2400 screen (2.222) is taller, so the
    // width becomes 720 and the height 1600. A 1080 x 1920 screen (1.778) gets height 1560 and
    // width 877.5, cut to 877 when passed on.
    if (aspect > static_cast<float>(DesignHeight) / DesignWidth) {
        b = b * DesignWidth / a;
        a = static_cast<float>(DesignWidth);
    } else {
        a = a * DesignHeight / b;
        b = static_cast<float>(DesignHeight);
    }
    // Converts screen pixels to reference units: 1600 / 2400 is about 0.667.
    m_Multiplier = b / _screenHeight;
    m_Document->SetReferenceResolution(static_cast<int>(a), static_cast<int>(b));
    _scaled = true;
    Log::Info("Multiplier: " + N(m_Multiplier));
    // The element may have been laid out already, in which case no geometry event need follow.
    if (_Root->Layout().known && _Root->Layout().layout.width > 0 && !_sizeKnownFrame) {
        auto* p = platform::engine::Player::Current();
        _sizeKnownFrame = p ? p->FrameCount() + 1 : 1;
    }
}

void ScreenFit::Update() {
    if (_fitted || !_sizeKnownFrame || _rootRef.expired()) return;
    auto* p = platform::engine::Player::Current();
    // A size noted in frame 10 is stored as 11, so the first count that passes is 12.
    if (p && p->FrameCount() <= _sizeKnownFrame) return;
    _fitted = true;
    ApplySafeArea();
    OnSetOk.Invoke();
}

void ScreenFit::ApplySafeArea() {
    // These fresh values are only logged, for comparison with those Fit stored.
    Rect current = Screen::SafeArea();
    float w = Screen::Width(), h = Screen::Height();
    Log::Info("safeArea x" + N(safeArea.x + safeArea.width) + " y" + N(safeArea.y + safeArea.height));
    Log::Info("origin safeArea x:" + N(current.x + current.width) + " y" + N(current.y + current.height));
    Log::Info("origin safeArea x2:" + N(w) + " y" + N(h));
    Log::Info("origin safeArea x3:" + N(_screenWidth) + " y" + N(_screenHeight));
    Log::Info("origin safeArea x4:" + RectText(safeArea));
    _LeftBorder = safeArea.x;
    _BottomBorder = safeArea.y;
    _RightBorder = _screenWidth - (safeArea.x + safeArea.width);
    // The safe area's y counts from the bottom edge. With height 2400, y 60 and safe height 2250,
    // the bottom margin is 60 and the top 90; at a multiplier of 2/3 the borders are 40 and 60
    // units.
    _TopBorder = _screenHeight - (safeArea.y + safeArea.height);
    Log::Info("_leftBorder " + N(_LeftBorder) + " _rightBorder " + N(_RightBorder) + " _topBorder " + N(_TopBorder) +
              " _bottmBorder " + N(_BottomBorder));
    float larger = std::max(_screenWidth, _screenHeight), smaller = std::min(_screenWidth, _screenHeight);
    if (safeArea.y + safeArea.height != larger || safeArea.x + safeArea.width != smaller) {
        _Root->SetBorderWidths(_LeftBorder * m_Multiplier, _RightBorder * m_Multiplier, _TopBorder * m_Multiplier,
                               _BottomBorder * m_Multiplier);
    }
    _Root->SetBorderColor(m_BorderColor);
}

} // namespace parlivo::ui
