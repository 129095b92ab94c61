#pragma once
#include <functional>

#include "data/ResetForTests.h"
#include "data/UserData.h"
#include "unit/ui/UiFixture.h"

namespace parlivo::test {

// The app started to its home screen, with a manual clock and the test panel as the page.
class ScreenFixture : public UiFixture {
protected:
    void SetUp() override {
        data::ResetAllForTests();
        UiFixture::SetUp();
        Layout();
        Player().StepFrame();
        Player().StepFrame();
        Player().StepFor(0.5);
        ASSERT_FALSE(manager->Views().empty());
        home = dynamic_cast<screens::HomeView*>(manager->Views().front());
        ASSERT_NE(home, nullptr);
    }
    void TearDown() override {
        UiFixture::TearDown();
        data::ResetAllForTests();
    }

    template <typename T>
    int CountViews() const {
        int n = 0;
        for (auto* v : manager->Views()) n += dynamic_cast<T*>(v) != nullptr;
        return n;
    }
    template <typename T>
    T* FindView() const {
        for (auto* v : manager->Views()) {
            if (auto* t = dynamic_cast<T*>(v)) return t;
        }
        return nullptr;
    }
    // Steps frames until done() holds; fails after the watchdog's number of frames.
    bool StepUntil(const std::function<bool()>& done, int frames = 600) {
        for (int i = 0; i < frames; ++i) {
            if (done()) return true;
            Player().StepFrame();
        }
        return done();
    }

    screens::HomeView* home = nullptr;
};

} // namespace parlivo::test
