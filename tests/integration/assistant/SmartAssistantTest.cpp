// The smart assistant screen: the prompts as sent, the to-do line rules, generating a to-do
// list and a summary from parlivo-devserver's summariser, ticking a task, reopening without
// a new request, and a failed chat call that keeps what was stored.
#include "unit/ui/UiFixture.h"
#include "integration/backend/TestServers.h"
#include "data/MessageData.h"
#include "screens/SmartAssistantUILayout.h"
#include "services/HttpRequest.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using parlivo::screens::SmartAssistantLayout;
using parlivo::screens::SmartAssistantUILayout;

namespace {

class SmartAssistant : public test::UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        messages = std::make_shared<data::MessageList>("20261201100000");
        messages->AddRecord("Good morning everyone.", "大家早上好。", "en-US", "zh-CN", 900);
        messages->AddRecord("We must book the meeting room by Friday.", "我们必须在周五前预订会议室。", "en-US", "zh-CN", 900);
        messages->AddRecord("Anna will send the budget report tomorrow.", "安娜明天发送预算报告。", "en-US", "zh-CN", 900);
        // Open loads the list by its id and not through this pointer, so the records have to be
        // stored before a test opens the screen.
        messages->Save();
    }
    // Points the services at address. It can be called again while a screen is open, as the
    // failure test does to move from a refusing server to a port with none.
    void Use(const std::string& address) {
        services::BackendConfig::SetCurrent(test::ConfigAt(address));
        services::HttpRequest::Init();
    }

    // Opens the screen on a freshly loaded list, steps one frame and digs the layout component out
    // of the view's host node. It gives null if the view did not open, so callers assert on the
    // result before using it.
    SmartAssistantLayout* Open() {
        auto* view = SmartAssistantUILayout::Open({"20261201100000", data::MessageList::Load("20261201100000")});
        EXPECT_TRUE(view);
        Player().StepFrame();
        return view ? view->HostNode()->GetComponent<SmartAssistantLayout>() : nullptr;
    }
    Element* Find(SmartAssistantLayout* c, const char* name) { return QueryFirst(c->Root, {name, {}, std::nullopt}); }
    // Dereferences what Find gives, so the name has to exist in the layout.
    bool Shown(SmartAssistantLayout* c, const char* name) { return !Find(c, name)->DisplayIsNone(); }
    // To-do tasks and summary lines are both elements named "item" under smart-content, so this
    // reads whichever tab is showing.
    std::vector<std::string> Texts(SmartAssistantLayout* c) {
        std::vector<std::string> out;
        for (auto* e : QueryAll(Find(c, "smart-content"), {"item", {}, std::nullopt})) out.push_back(e->Text());
        return out;
    }

    std::shared_ptr<data::MessageList> messages;
};

} // namespace

TEST(SmartAssistantText, TodoLineRules) {
    struct Case {
        const char* answer;
        std::vector<std::string> tasks;
    } cases[] = {
        // The heading and the empty piece after the last line break are dropped; leading
        // spaces stay.
        {"To-do items:\n 1. Book the room\n 2. Send the report\n", {" 1. Book the room", " 2. Send the report"}},
        // The placeholder on line 1 goes; the same text on line 2 is a task.
        {"heading\n1. xxx\nreal\n", {"real"}},
        {"heading\nreal\n1. xxx\n", {"real", "1. xxx"}},
        {"heading\nfirst\n\n3. xxx\nsecond\nlast line", {"first", "second"}},
        {"only a heading\n", {}},
        {"", {}},
    };
    // Pieces count from 0 at the heading. In the fourth case piece 1 is "first", piece 2 is blank
    // and dropped, piece 3 is "3. xxx" and dropped as a placeholder carrying its own position,
    // piece 4 is "second", and "last line" goes because no line break follows it.
    for (auto& c : cases) EXPECT_EQ(SmartAssistantLayout::TodoLines(c.answer), c.tasks) << c.answer;
}

TEST_F(SmartAssistant, LayoutHasEveryNameAndThePromptsGoOutUnchanged) {
    auto* c = Open();
    ASSERT_TRUE(c);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(c->Binder().Missing().empty()) << c->Binder().Missing().front();
    auto todo = c->BuildRequest(true);
    ASSERT_EQ(todo.size(), 2u);
    EXPECT_EQ(todo[0].role, "system");
    EXPECT_EQ(todo[0].content, std::string(SmartAssistantLayout::TodoPrompt) + "en-US回答");
    EXPECT_EQ(todo[1].role, "user");
    // The user message joins the first text of each record, one per line with a closing line
    // break; the Chinese texts stay out of it.
    EXPECT_EQ(todo[1].content, "内容如下: Good morning everyone.\nWe must book the meeting room by Friday.\n"
                               "Anna will send the budget report tomorrow.\n");
    auto summary = c->BuildRequest(false);
    EXPECT_EQ(summary[0].content, std::string(SmartAssistantLayout::SummaryPrompt) + "en-US做为输出语言");
    // Nothing generated yet: each tab offers to generate.
    EXPECT_TRUE(Shown(c, "smart-todo-tips"));
    // The screen opens on the to-do tab, and the button of the tab in view is disabled.
    EXPECT_FALSE(Find(c, "btn-todo")->EnabledSelf());
    panel->Click(Find(c, "btn-summary"));
    EXPECT_TRUE(Shown(c, "smart-summary-tips"));
    EXPECT_FALSE(Shown(c, "smart-todo-tips"));
}

TEST_F(SmartAssistant, GeneratesFromTheDevServerTicksATaskAndReopensWithoutANewRequest) {
    // Declared before the server so that it is destroyed after it: the folder outlives the process
    // that writes there.
    test::TempDir dir;
    test::DevServerProcess server(dir / "dev");
    Use(server.Address());
    auto* c = Open();
    ASSERT_TRUE(c);
    panel->Click(Find(c, "btn-todo-do"));
    Player().StepFrame();
    EXPECT_TRUE(Shown(c, "processing"));
    // Waiting for the content as well as for the end of the work makes a failed generation fail
    // here, since that also ends Busy but shows the tips.
    ASSERT_TRUE(test::RunUntil(Player(), [&] { return !c->Busy() && Shown(c, "smart-content"); }));
    auto tasks = Texts(c);
    ASSERT_FALSE(tasks.empty());
    // The phrase comes from the second stored record, which shows that the task was drawn from the
    // messages sent.
    EXPECT_NE(tasks.front().find("book the meeting room"), std::string::npos) << tasks.front();
    auto* first = Q<Toggle>(Find(c, "smart-content"), "item");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->IsOn());
    panel->ChangeValue(first, "true");

    panel->Click(Find(c, "btn-summary"));
    panel->Click(Find(c, "btn-summary-do"));
    ASSERT_TRUE(test::RunUntil(Player(), [&] { return !c->Busy() && Shown(c, "smart-content"); }));
    auto lines = Texts(c);
    ASSERT_FALSE(lines.empty());
    // One chat call for the tasks and one for the summary; the count is kept to compare with after
    // reopening.
    std::size_t answered = server.Answered("/api/openai/v1/chat/completions");
    EXPECT_EQ(answered, 2u);

    // Closed and opened again from the stored file: both results, the tick, no request.
    panel->Click(Find(c, "btn-back"));
    Player().StepFrame();
    auto stored = data::MessageList::Load("20261201100000");
    // Entry 0 is the "GetTask" marker, which the screen does not list, so the first task shown and
    // ticked above is entry 1.
    ASSERT_GE(stored->tasks.size(), 2u);
    EXPECT_EQ(stored->tasks[0].Content, "GetTask");
    EXPECT_TRUE(stored->tasks[1].IsDone);
    // rfind with position 0 matches only at the start: the exported text has to begin with the
    // tick of the finished task.
    EXPECT_EQ(stored->GetExportTask().rfind("√  ", 0), 0u);
    auto* again = Open();
    ASSERT_TRUE(again);
    EXPECT_EQ(Texts(again), tasks);
    EXPECT_TRUE(Q<Toggle>(Find(again, "smart-content"), "item")->IsOn());
    panel->Click(Find(again, "btn-summary"));
    EXPECT_EQ(Texts(again), lines);
    // Half a second of frames gives an unwanted request time to reach the server before the count
    // is compared.
    Player().StepFor(0.5);
    EXPECT_EQ(server.Answered("/api/openai/v1/chat/completions"), answered);
}

TEST_F(SmartAssistant, AFailedChatCallSaysWhyAndKeepsTheStoredResult) {
    messages->tasks.clear();
    // The same marker that a generated list starts with; without it the stored list would not have
    // the shape the screen writes.
    messages->AddTask(true, "GetTask");
    messages->AddTask(false, "Keep me");
    // There is no Save call after these edits; the check that the opened screen lists "Keep me"
    // depends on the edits having reached the store.
    messages->SetSummary("old summary\n\nsecond line");
    int status = 503;
    test::FaultServer server([&status](const test::RecordedRequest&) {
        test::FaultReply r;
        r.status = status;
        r.body = R"({"message":"the model is busy"})";
        return r;
    });
    Use(server.Address());
    auto* c = Open();
    ASSERT_TRUE(c);
    EXPECT_EQ(Texts(c), (std::vector<std::string>{"Keep me"}));
    // Retry from the menu: the answer is a refusal.
    panel->Click(Find(c, "btn-more"));
    panel->PointerUp(Find(c, "func-retry"));
    // Busy may still be false just after the tap, so the request count is awaited too; otherwise
    // the wait could end before the call was made.
    ASSERT_TRUE(test::RunUntil(Player(), [&] { return server.Count("/api/openai/v1/chat/completions") == 1 && !c->Busy(); }));
    EXPECT_TRUE(Shown(c, "smart-todo-tips"));
    EXPECT_FALSE(Shown(c, "processing"));
    EXPECT_NE(manager->ToastLabel()->Text().find("the model is busy"), std::string::npos) << manager->ToastLabel()->Text();
    auto stored = data::MessageList::Load("20261201100000");
    // The marker and the task are both still stored, although the tab now shows its tips in place
    // of the list.
    ASSERT_EQ(stored->tasks.size(), 2u);
    EXPECT_EQ(stored->tasks[1].Content, "Keep me");

    // No server at all on the summary tab: the summary with its blank line stays.
    panel->Click(Find(c, "btn-summary"));
    // A blank line in a summary is kept as an empty item, unlike in a to-do answer, where it is
    // dropped.
    EXPECT_EQ(Texts(c), (std::vector<std::string>{"old summary", "", "second line"}));
    Use("http://127.0.0.1:" + std::to_string(test::FreePort()));
    panel->Click(Find(c, "btn-more"));
    panel->PointerUp(Find(c, "func-retry"));
    // With no server there is no request to count, so the tips appearing mark the failure.
    ASSERT_TRUE(test::RunUntil(Player(), [&] { return !c->Busy() && Shown(c, "smart-summary-tips"); }));
    EXPECT_EQ(data::MessageList::Load("20261201100000")->summary(), "old summary\n\nsecond line");
    EXPECT_NE(manager->ToastLabel()->Text().find("Generation failed"), std::string::npos);
    // Switching tabs redraws the stored results.
    panel->Click(Find(c, "btn-todo"));
    EXPECT_EQ(Texts(c), (std::vector<std::string>{"Keep me"}));
}
