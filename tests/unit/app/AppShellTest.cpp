/*
 * Exercises the app's outer frame: the state machine, the controller built on it, the scene stack
 * and the two managers reached through a shared instance. Components are added to scene objects
 * under a PlayerFixture, and results are read from captured log lines and public state. Much of
 * that state is static and outlives a test, so whatever a test changes there it also puts back.
 */
#include <gtest/gtest.h>


#include "app/FSMSystem.h"
#include "app/GameManager.h"
#include "app/PluginManager.h"
#include "app/SceneManager.h"
#include "app/UIController.h"
#include "platform/engine/SceneObject.h"
#include "services/BackendConfig.h"
#include "services/HttpRequest.h"
#include "ui/UIManager.h"
#include "support/TestSupport.h"

using namespace parlivo::app;
using parlivo::platform::engine::SceneObject;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;

TEST(FSMSystem, FirstStateEntersAtOnceAndMisuseIsLoggedWithoutChange) {
    LogCapture log;
    FSMSystem fsm(nullptr);
    std::vector<std::string> calls;
    // The first action runs on entering and the last on leaving; the middle one is left empty
    // here.
    fsm.AddState(0, FSMState([&] { calls.push_back("enter0"); }, {}, [&] { calls.push_back("exit0"); }));
    EXPECT_EQ(fsm.CurrentStateID, 0);
    EXPECT_EQ(calls, std::vector<std::string>{"enter0"});
    fsm.AddState(1, FSMState([&] { calls.push_back("enter1"); }));
    // The number is already taken, so the first registration stays; the later change to state 1
    // shows "enter1", not "duplicate".
    fsm.AddState(1, FSMState([&] { calls.push_back("duplicate"); }));
    EXPECT_EQ(log.Count("FSMState 1 already exists"), 1);

    fsm.ChangeState(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"enter0", "exit0", "enter1"}));
    EXPECT_EQ(fsm.LastStateID, 0);
    EXPECT_EQ(fsm.CurrentStateID, 1);

    fsm.ChangeState(1);
    EXPECT_EQ(log.Count("FSMState 1 is already the current state"), 1);
    fsm.ChangeState(2);
    EXPECT_EQ(log.Count("FSMState 2 does not exist"), 1);
    fsm.RemoveState(7);
    EXPECT_EQ(log.Count("FSMState 7 does not exist"), 1);
    EXPECT_EQ(calls.size(), 3u) << "misuse runs no enter or exit action";
    EXPECT_EQ(fsm.CurrentStateID, 1);
    EXPECT_EQ(fsm.LastStateID, 0);

    // Rollback returns to LastStateID and the two ids trade places: current 1 and last 0 become
    // current 0 and last 1.
    fsm.Rollback();
    EXPECT_EQ(fsm.CurrentStateID, 0);
    EXPECT_EQ(fsm.LastStateID, 1);
}

TEST(UIController, StartsInInitAndLogsTheChangeToMainOnce) {
    LogCapture log;
    PlayerFixture f;
    int homeOpened = 0;
    // The hook is static and refers to a local counter, so it has to be emptied before the test
    // returns.
    UIController::OpenHomeView = [&] { ++homeOpened; };
    auto& ui = SceneObject::Create("App")->AddComponent<UIController>();
    EXPECT_EQ(ui.CurrentState(), UIController::State::Init);
    ui.ChangeState(UIController::State::Main);
    ui.ChangeState(UIController::State::Main);
    // The request is logged before the machine judges it, so two calls give two lines, while the
    // view opens for the first one alone.
    EXPECT_EQ(log.Count("ChangeState Main"), 2);
    EXPECT_EQ(log.Count("FSMState 1 is already the current state"), 1);
    EXPECT_EQ(homeOpened, 1);
    EXPECT_EQ(ui.Machine().LastStateID, 0);
    EXPECT_EQ(ui.Machine().CurrentStateID, 1);
    EXPECT_EQ(UIController::Instance(), &ui);
    UIController::OpenHomeView = nullptr;
}

TEST(SceneManager, StartNamesScenesInOrderAndSortsNewerAbove) {
    LogCapture log;
    PlayerFixture f;
    auto* object = SceneObject::Create("SceneManager");
    auto& first = object->AddComponent<SceneManager>();
    auto& second = SceneObject::Create("Other")->AddComponent<SceneManager>();
    // The start step of both components runs in this frame; the scenes and log lines checked below
    // do not exist before it.
    f.Player().StepFrame();

    EXPECT_EQ(SceneManager::Instance(), &first) << "a second scene manager does not replace the first";
    // Both components report their start, although only the first became the shared instance.
    EXPECT_EQ(log.Count("logEvent:0,app_init,"), 2);
    ASSERT_NE(object->FindChild("Scene0"), nullptr);
    ASSERT_NE(first.CurrentScene(), nullptr);
    EXPECT_EQ(first.CurrentScene()->Document()->SortOrder(), 1);
    auto* scene1 = first.NewScene();
    ASSERT_NE(object->FindChild("Scene1"), nullptr);
    ASSERT_NE(scene1, nullptr);
    EXPECT_EQ(scene1->Document()->SortOrder(), 2);
    first.NewScene("Named");
    EXPECT_NE(object->FindChild("Named"), nullptr);
    // Adding scenes does not change the current one: after Scene1 and Named it is still the scene
    // with sort order 1.
    EXPECT_EQ(first.CurrentScene()->Document()->SortOrder(), 1) << "the caller decides the top";
    EXPECT_EQ(f.Player().TargetFrameRate(), 60);
    EXPECT_TRUE(f.Player().RunInBackground());
    EXPECT_EQ(log.Count("UsingLanguage:", true), 2) << "each start loads the interface text table";
    (void)second;
}

TEST(GameManager, InitAssignsTheConfiguredLegalAddressesAndKeepsFeedbackPlaceholders) {
    auto saved = parlivo::services::BackendConfig::Current();
    auto config = saved;
    config.privacyPolicyUrlAndroid = "https://legal.example/android/privacy";
    config.termsOfServiceUrlAndroid = "https://legal.example/android/terms";
    config.privacyPolicyUrlIos = "https://legal.example/ios/privacy";
    config.termsOfServiceUrlIos = "https://legal.example/ios/terms";
    parlivo::services::BackendConfig::SetCurrent(config);
    // Emptied first, so that the values found afterwards must come from Init.
    GameManager::PrivacyPolicyUrl.clear();
    GameManager::TermsOfServiceUrl.clear();
    GameManager::Init();
    // A desktop build takes the Android pair, as its host plugin stands in for Android's.
    EXPECT_EQ(GameManager::PrivacyPolicyUrl, "https://legal.example/android/privacy");
    EXPECT_EQ(GameManager::TermsOfServiceUrl, "https://legal.example/android/terms");
    EXPECT_FALSE(GameManager::IsGooglePlay());
    EXPECT_FALSE(GameManager::IsAppleStore()) << "a desktop build is no phone store build";
    parlivo::services::BackendConfig::SetCurrent(saved);
    auto savedScheme = parlivo::services::HttpRequest::scheme;
    auto savedDomain = parlivo::services::HttpRequest::domain;
    parlivo::services::HttpRequest::scheme = "http://";
    parlivo::services::HttpRequest::domain = "127.0.0.1:8787";
    // The address is joined from scheme, domain and a fixed path; the numbered placeholders stay
    // unfilled in the result.
    EXPECT_EQ(GameManager::FeedbackUrl(),
              "http://127.0.0.1:8787/web/feedback?userid={0}&pn={1}&version={2}&lang={3}");
    parlivo::services::HttpRequest::scheme = savedScheme;
    parlivo::services::HttpRequest::domain = savedDomain;
    GameManager::Instance().ShowTranslateView(); // no subscribers: nothing happens
    int shown = 0;
    int id = GameManager::Instance().OnShowTranslateView.Add([&] { ++shown; });
    GameManager::Instance().ShowTranslateView();
    // The shared instance outlives the local counter, so the subscriber that refers to it is taken
    // off by the id Add returned.
    GameManager::Instance().OnShowTranslateView.Remove(id);
    EXPECT_EQ(shown, 1);
}

TEST(PluginManager, FirstRegisteredStays) {
    PlayerFixture f;
    auto& a = SceneObject::Create("A")->AddComponent<PluginManager>();
    SceneObject::Create("B")->AddComponent<PluginManager>();
    EXPECT_EQ(PluginManager::Instance(), &a);
}
