/*
 * Messages from the page are followed from JSON text to their effect on elements and the screen.
 * ParsePageMessage checks form and ranges and gives either a typed message or an error with its
 * reason; PageInput::Apply then looks up the element and acts on it, and can refuse in its turn.
 * The last test also follows the way back, from a field's value to the operations that the
 * document sends out. Screen keeps its state between tests, so those that set it call Reset.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/TestSupport.h"
#include "platform/ui/Document.h"
#include "platform/ui/PageInput.h"
#include "platform/ui/PageMessage.h"
#include "platform/ui/Screen.h"

using namespace parlivo::platform::ui;

TEST(PageMessage, RefusesMalformedUnknownAndOversizedInput) {
    // The reason is a part of the expected error text. The last case is one byte over the limit
    // and made of spaces, so it would be reported as "not JSON" if the size were not checked
    // first.
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {"not json", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {R"({"t":"teleport"})", "unknown message type"},
        {R"({"t":"input","id":"7","type":"click"})", "not an element id"},
        {R"({"t":"input","id":-3,"type":"click"})", "not an element id"},
        {R"({"t":"input","id":7,"type":"keydown"})", "unknown input event"},
        {R"({"t":"input","id":7,"type":"click","x":1e99})", "out of range"},
        {R"({"t":"value","id":7,"value":5})", "not a string"},
        {R"({"t":"geom","items":[[1,2]]})", "at least 5"},
        {R"({"t":"geom"})", "without items"},
        {R"({"t":"hello","w":0,"h":0})", "screen size"},
        {R"({"t":"vis"})", "without hidden"},
        {std::string(MaxPageMessageBytes + 1, ' '), "too large"},
    };
    for (auto& c : cases) {
        auto parsed = ParsePageMessage(c.text);
        EXPECT_FALSE(parsed) << c.text.substr(0, 60);
        EXPECT_NE(parsed.ErrorText().find(c.reason), std::string::npos) << c.text.substr(0, 60) << " -> " << parsed.ErrorText();
    }
}

TEST(PageMessage, ReadsEachKnownType) {
    auto hello = ParsePageMessage(R"({"t":"hello","w":1080,"h":2400,"safe":{"l":0,"t":90,"r":0,"b":60},"lang":"zh-CN","code":"123"})");
    ASSERT_TRUE(hello) << hello.ErrorText();
    EXPECT_EQ(hello->screenHeight, 2400);
    EXPECT_EQ(hello->safeTop, 90);
    EXPECT_EQ(hello->language, "zh-CN");
    // The extra "unknown" field is ignored and does not make the message fail.
    auto input = ParsePageMessage(R"({"t":"input","id":12,"type":"pointerdown","x":3.5,"y":4,"touches":2,"unknown":true})");
    ASSERT_TRUE(input) << input.ErrorText();
    EXPECT_EQ(input->id, 12u);
    EXPECT_EQ(input->touches, 2);
    auto geom = ParsePageMessage(R"({"t":"geom","items":[[5,1,2,300,40,300,80,0,10,90,0,1]]})");
    ASSERT_TRUE(geom) << geom.ErrorText();
    ASSERT_EQ(geom->geometry.size(), 1u);
    EXPECT_EQ(geom->geometry[0].second.layout.width, 300);
    EXPECT_FALSE(geom->geometry[0].second.displayed);
    EXPECT_TRUE(geom->geometry[0].second.hasBackgroundImage);
}

TEST(PageMessage, HelloSetsTheScreenAndUnknownIdsAreRefused) {
    parlivo::test::PlayerFixture pf;
    // The screen values are shared by the whole process: cleared here for a known start, and at
    // the end for the tests that follow.
    Screen::Reset();
    Document doc;
    auto hello = ParsePageMessage(R"({"t":"hello","w":1080,"h":2400,"safe":{"l":0,"t":90,"r":0,"b":60},"lang":"zh-CN"})");
    ASSERT_TRUE(PageInput::Apply(*hello));
    // The area starts at the bottom inset of 60 and not at the top one of 90, as y counts from the
    // lower edge. Its height is 2400 less both insets, 2250.
    EXPECT_EQ(Screen::SafeArea().y, 60);
    EXPECT_EQ(Screen::SafeArea().height, 2400 - 150);
    EXPECT_EQ(Screen::SystemLanguage(), "zh-CN");
    // An id of the right form passes the parser; only Apply can tell that no element has it.
    auto click = ParsePageMessage(R"({"t":"input","id":987654321,"type":"click"})");
    auto applied = PageInput::Apply(*click);
    EXPECT_FALSE(applied);
    EXPECT_NE(applied.ErrorText().find("unknown element"), std::string::npos);
    Screen::Reset();
}

// Random and mutated messages never crash the parser or the dispatch behind it.
TEST(PageMessage, BoundedFuzzOfParserAndDispatch) {
    parlivo::test::PlayerFixture pf;
    Document doc;
    auto btn = std::make_shared<Button>();
    doc.Root().Add(btn);
    // A fixed seed repeats the same messages on each run, so a failure can be reproduced.
    std::mt19937 rng(20261222);
    // The button's real id goes into several seeds, so that messages which survive the edits reach
    // a live element and not just the refusal of an unknown id.
    const std::string seeds[] = {
        R"({"t":"hello","w":1080,"h":2340,"safe":{"l":0,"t":0,"r":0,"b":0},"lang":"en"})",
        R"({"t":"input","id":)" + std::to_string(btn->Id()) + R"(,"type":"click","touches":1})",
        R"({"t":"geom","items":[[)" + std::to_string(btn->Id()) + R"(,0,0,10,10,10,10,0,0,0,1,0]]})",
        R"({"t":"value","id":)" + std::to_string(btn->Id()) + R"(,"value":"x"})",
        R"({"t":"scrollend","id":1})",
        R"({"t":"touches","n":3})",
    };
    // The picks below use the size less one, which leaves out the closing zero byte.
    const char alphabet[] = "{}[]\":,0123456789-.eE tnrufalsehello\\u00ff";
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = seeds[rng() % std::size(seeds)];
        int edits = 1 + rng() % 4;
        // An erase can empty the text, and the loop must stop then: the position is taken modulo
        // its length.
        for (int k = 0; k < edits && !text.empty(); ++k) {
            std::size_t pos = rng() % text.size();
            switch (rng() % 3) {
            case 0: text[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            // May ask for more characters than are left; the string erases only up to its end.
            case 1: text.erase(pos, 1 + rng() % 3); break;
            default: text.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
            }
        }
        // About one message in ten is replaced by 0 to 63 arbitrary bytes, which need not be valid
        // UTF-8.
        if (rng() % 10 == 0) {
            text.clear();
            for (int n = rng() % 64; n > 0; --n) text.push_back(static_cast<char>(rng()));
        }
        if (auto m = ParsePageMessage(text)) {
            ++parsed;
            (void)PageInput::Apply(*m);
        } else {
            EXPECT_FALSE(m.ErrorText().empty());
        }
    }
    EXPECT_GT(parsed, 100); // the mutations still reach the dispatch path
    Screen::Reset();
}

// What the user types is already on the page: it is not sent back, which would overwrite
// keys typed since. A value the app sets itself is sent, with the count of the page's
// typing it had seen, so that the page can tell an answer to older typing.
TEST(PageMessage, TypedValuesAreNotSentBackAndAppValuesCarryTheTypingTheyFollow) {
    parlivo::test::PlayerFixture pf;
    Document doc;
    auto field = std::make_shared<TextField>();
    doc.Root().Add(field);
    std::vector<std::string> heard;
    // The correction is made without notifying, so this handler is not called again from within
    // itself.
    field->RegisterCallback("change", [&](UIEvent& e) {
        heard.push_back(e.value);
        // The app keeps digits only.
        if (e.value == "5a") field->SetValueWithoutNotify("5");
    });
    doc.SetJournaling(true);
    // Throws away what the setup left in the journal.
    doc.TakeChanges();
    // The value goes into the JSON as it is, so it must not hold quotes or backslashes. A failed
    // ASSERT leaves only this lambda, and the test itself goes on.
    auto typed = [&](const std::string& value, int n) {
        auto m = ParsePageMessage(R"({"t":"value","id":)" + std::to_string(field->Id()) + R"(,"value":")" + value +
                                  R"(","n":)" + std::to_string(n) + "}");
        ASSERT_TRUE(m) << m.ErrorText();
        auto applied = PageInput::Apply(*m);
        ASSERT_TRUE(applied) << applied.ErrorText();
    };
    // Empties the whole journal and keeps the value operations, so each call reports only what
    // came since the one before.
    auto valueOps = [&] {
        std::vector<nlohmann::json> out;
        for (auto& op : doc.TakeChanges())
            if (op.value("op", "") == "value") out.push_back(op);
        return out;
    };
    typed("5", 1);
    typed("55", 2);
    EXPECT_EQ(field->Value(), "55");
    EXPECT_EQ(heard, (std::vector<std::string>{"5", "55"}));
    EXPECT_TRUE(valueOps().empty()) << "typing is not echoed";

    typed("5a", 3);
    auto ops = valueOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["value"], "5");
    // The page typed "5a" as its third change and the app answered that one, hence 3.
    EXPECT_EQ(ops[0]["seen"], 3);

    // Set by the app with no typing before it: the value is sent, and still carries the last count
    // that was heard.
    field->SetValue("");
    ops = valueOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["value"], "");
    EXPECT_EQ(ops[0]["seen"], 3);
}
