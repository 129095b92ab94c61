#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unit/ui/UiFixture.h"
#include "data/UserProgress.h"
#include "platform/store/SettingsStore.h"
#include "screens/PhoneTranslationAnswer.h"
#include "screens/PhoneTranslationCallViews.h"
#include "screens/PhoneTranslationLanguagePicker.h"
#include "screens/PhoneTranslationView.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::test {

// The phone screens on the headless app; the single-language picker is a double whose
// answer the test gives.
class PhoneTranslationFixture : public UiFixture {
protected:
    // One request to the picker. The answer object is shared with the waiting coroutine;
    // completing it lets the screen go on.
    struct PickerCall {
        data::LanguageType current;
        std::string title;
        std::shared_ptr<screens::PhoneTranslationAnswer<data::LanguageType>> answer;
    };

    void SetUp() override {
        // Progress held in memory from an earlier test has to go before the app is set up.
        data::GlobalUser::UserProgress::ResetForTests();
        UiFixture::SetUp();
        pickerCalls = std::make_shared<std::vector<PickerCall>>();
        // The hook captures this shared pointer, not the fixture, so the list lives as long as a
        // coroutine may use it.
        auto calls = pickerCalls;
        screens::PhoneTranslationLanguagePicker::ChooseLanguage =
            [calls](ui::UIView&, data::LanguageType current, const std::string& title) -> asio::awaitable<data::LanguageType> {
            auto answer = std::make_shared<screens::PhoneTranslationAnswer<data::LanguageType>>();
            // Recorded before the wait begins, so the test can see the call while it is
            // unanswered.
            calls->push_back({current, title, answer});
            auto picked = co_await screens::PhoneTranslationAnswer<data::LanguageType>::Await(answer);
            // A wait that ends without a language keeps the current one.
            co_return picked.value_or(current);
        };
    }
    void TearDown() override {
        // The hook outlives the fixture object, so it is cleared by hand.
        screens::PhoneTranslationLanguagePicker::ChooseLanguage = nullptr;
        UiFixture::TearDown();
        data::GlobalUser::UserProgress::ResetForTests();
    }

    // Opens the phone screen and runs the frame in which its behaviour starts.
    screens::PhoneTranslationUILayout* OpenPhone() {
        phone = screens::PhoneTranslationView::Open();
        EXPECT_NE(phone, nullptr);
        Player().StepFrame();
        Layout();
        // The null check above does not end the test, so callers may get null and assert on it
        // themselves.
        return phone ? phone->Behaviour() : nullptr;
    }

    template <typename T = platform::ui::Element>
    T* Find(const ui::UIView* view, const std::string& name) {
        auto* e = ui::Q<T>(view, name);
        EXPECT_NE(e, nullptr) << name;
        return e;
    }
    void Click(const ui::UIView* view, const std::string& name) {
        // A missing element is reported by Find and then skipped, so the test goes on without a
        // crash.
        if (auto* e = Find(view, name)) panel->Click(e);
        Player().StepFrame();
    }
    void Type(const std::string& keys) {
        // Typing "1*#" clicks num1, num10 and num11 in turn, with a frame after each.
        for (char c : keys) Click(phone, c == '*' ? "num10" : c == '#' ? "num11" : std::string("num") + c);
    }

    // The newest live view of type T, or null.
    template <typename T>
    T* Live() {
        T* found = nullptr;
        for (auto* v : manager->Views()) {
            // Destroyed views can still be in the manager's list, so they are passed over.
            if (auto* t = dynamic_cast<T*>(v); t && !t->IsDestroyed()) found = t;
        }
        return found;
    }
    template <typename T>
    int CountLive() {
        int n = 0;
        for (auto* v : manager->Views()) {
            if (auto* t = dynamic_cast<T*>(v); t && !t->IsDestroyed()) ++n;
        }
        return n;
    }

    static std::optional<screens::PhoneTranslationDialHistory> StoredHistory() {
        auto* store = platform::store::SettingsStore::Current();
        // Reads the stored text, not the history held in memory; no key means that nothing has
        // been written.
        if (!store || !store->HasKey("PhoneTranslationDialHistory")) return std::nullopt;
        return platform::text::FromJson<screens::PhoneTranslationDialHistory>(store->GetString("PhoneTranslationDialHistory"));
    }

    screens::PhoneTranslationView* phone = nullptr;
    std::shared_ptr<std::vector<PickerCall>> pickerCalls;
};

} // namespace parlivo::test
