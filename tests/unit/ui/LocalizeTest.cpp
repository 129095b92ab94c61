/*
 * Checks that marked texts, accessible names and images follow the language, and how the language
 * tables are chosen, read and kept. The view tests build a layout with markers, add it through the
 * manager, switch with Lang::SwitchLanguage and read the elements back. The Lang tests work on the
 * tables themselves, some with a temporary resource root. Language and resource root are static
 * state, so tests that change the root put it back, and the Lang tests that load tables end with
 * ResetForTests.
 */
#include "UiFixture.h"
#include "platform/store/Files.h"
#include "platform/store/Resources.h"
#include "platform/store/SettingsStore.h"
#include "ui/Localize.h"
#include "ui/UIViewExtensions.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using parlivo::test::UiFixture;

namespace {
// Adds nothing to UIView, so what the tests see comes from the layout and the view machinery
// alone.
struct PlainView : ui::UIView {};
} // namespace

TEST_F(UiFixture, MarkersAreTranslatedAndRebuiltFromTheAuthoredText) {
    ui::UIViewOption<PlainView> opt;
    // The markers are written as entities because a bare < is not allowed inside an XML attribute;
    // the parsed text holds <LNG>Record</LNG> 3. What stands outside a marker, such as the 3 or
    // the slash, is kept as it is.
    opt.asset = Layout(R"(<UXML><VisualElement name="v">
        <Label name="count" text="&lt;LNG&gt;Record&lt;/LNG&gt; 3"/>
        <Label name="two" text="&lt;LNG&gt;Cancel&lt;/LNG&gt;/&lt;LNG&gt;Confirm&lt;/LNG&gt;"/>
        <Label name="plain" text="no markers"/>
        <Label name="missing" text="&lt;LNG&gt;A key nobody wrote&lt;/LNG&gt;"/>
      </VisualElement></UXML>)");
    auto* view = manager->AddView(opt);
    auto* count = ui::Q<Label>(view, "count");
    EXPECT_EQ(count->Text(), "Record 3");
    EXPECT_EQ(ui::Q<Label>(view, "two")->Text(), "Cancel/Confirm");
    // A key without a translation shows the key itself.
    EXPECT_EQ(ui::Q<Label>(view, "missing")->Text(), "A key nobody wrote");
    int changes = 0;
    ui::Lang::onLangChange().Add([&] { ++changes; });
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", true));
    EXPECT_EQ(count->Text(), "记录 3");
    EXPECT_EQ(ui::Q<Label>(view, "two")->Text(), "取消/确认");
    EXPECT_EQ(ui::Q<Label>(view, "plain")->Text(), "no markers");
    // Overlays of the document are translated too.
    EXPECT_EQ(QueryFirst(manager->MessageBox(), {"btn-confirm", {}, std::nullopt})->Text(), "确认");
    EXPECT_EQ(fixture->Profile().Settings().GetString(ui::Lang::LanguageSetKey), "zh");
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", true));
    // The text on screen was "记录 3", which no longer holds a marker, so English can come back only
    // from the authored string.
    EXPECT_EQ(count->Text(), "Record 3");
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", false)); // the language already in use
    // One notification for each of the three switches, including the last, which asks for the
    // language already in use.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(ui::Lang::K("Copy successful"), "Copy successful");
    // Unlike K, which hands back the key, an unknown image gives an empty string.
    EXPECT_EQ(ui::Lang::I("no such image"), "");
}

// A control whose caption is a glyph carries its accessible name in the "label" attribute;
// it follows the language like a text does.
TEST_F(UiFixture, AccessibleNamesFollowTheLanguage) {
    ui::UIViewOption<PlainView> opt;
    opt.asset = Layout(R"(<UXML><VisualElement name="v">
        <Button name="back" text="‹" label="&lt;LNG&gt;Back&lt;/LNG&gt;"/>
        <Button name="star" text="*" label="Star"/>
      </VisualElement></UXML>)");
    auto* view = manager->AddView(opt);
    auto* back = ui::Q<Button>(view, "back");
    EXPECT_EQ(back->GetAttribute("label"), "Back");
    EXPECT_EQ(back->Text(), "‹");
    // Without a marker the attribute stays as written, here and after the switch to Chinese below.
    EXPECT_EQ(ui::Q<Button>(view, "star")->GetAttribute("label"), "Star");
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", true));
    EXPECT_EQ(back->GetAttribute("label"), "返回");
    EXPECT_EQ(ui::Q<Button>(view, "star")->GetAttribute("label"), "Star");
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", true));
    EXPECT_EQ(back->GetAttribute("label"), "Back");

    // A list item cloned after the view loaded is translated once adopted, and follows too.
    auto item = Layout(R"(<UXML><Button name="detail" text="›" label="&lt;LNG&gt;Close&lt;/LNG&gt;"/></UXML>)")->Instantiate();
    auto* detail = QueryFirst(item.get(), {"detail", {}, std::nullopt});
    view->Root()->Add(item);
    // Adding the item to the tree does not translate it: the raw marker stays until Adopt is
    // called.
    EXPECT_EQ(detail->GetAttribute("label"), "<LNG>Close</LNG>");
    // The component sits on the view's host node, so code that clones items later has to fetch it
    // from there.
    auto* localize = view->HostNode()->GetComponent<ui::Localize>();
    ASSERT_NE(localize, nullptr);
    localize->Adopt(item.get());
    EXPECT_EQ(detail->GetAttribute("label"), "Close");
    // Adopt does more than translate once: the item now takes part in later switches.
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", true));
    EXPECT_EQ(detail->GetAttribute("label"), "关闭");
}

// A view hidden while the language changes shows the new language once it is shown again.
TEST_F(UiFixture, HiddenViewFollowsALanguageSwitch) {
    ui::UIViewOption<PlainView> opt;
    opt.asset = Layout(R"(<UXML><VisualElement name="v">
        <Label name="count" text="&lt;LNG&gt;Record&lt;/LNG&gt; 3"/>
      </VisualElement></UXML>)");
    auto* view = manager->AddView(opt);
    auto* count = ui::Q<Label>(view, "count");
    // Text is read only after Show, so the test leaves open whether it is rebuilt at the switch or
    // when the view appears. The second round starts from a label already translated and proves
    // that the authored text survived.
    view->Hide();
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", true));
    view->Show();
    EXPECT_EQ(count->Text(), "记录 3");
    view->Hide();
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", true));
    view->Show();
    EXPECT_EQ(count->Text(), "Record 3");
}

TEST(Lang, StartingLanguageFollowsStoreThenSystem) {
    struct Case {
        std::string system;
        // Empty means that nothing is written to the settings for this case.
        std::string stored;
        std::string expected;
    } cases[] = {{"zh-CN", "", "zh"}, {"fr-FR", "", "en"}, {"en-US", "", "en"}, {"zh-TW", "", "en"}, {"fr-FR", "zh", "zh"}};
    for (auto& c : cases) {
        test::PlayerFixture pf;
        auto device = std::make_shared<test::FakeDevice>();
        device->language = c.system;
        // Device and stored value must be in place before init, which picks the language from
        // them.
        platform::engine::DeviceServices::Attach(device);
        if (!c.stored.empty()) pf.Profile().Settings().SetString(ui::Lang::LanguageSetKey, c.stored);
        ui::Lang::init();
        ASSERT_NE(ui::Lang::CurrLanguage(), nullptr);
        EXPECT_EQ(ui::Lang::CurrLanguage()->lang, c.expected) << c.system << " / " << c.stored;
        EXPECT_FALSE(pf.Profile().Settings().HasKey(ui::Lang::LanguageSetKey) && c.stored.empty()); // start-up does not store
        // Drops the static language state so that the next case makes its own choice.
        ui::Lang::ResetForTests();
        platform::engine::DeviceServices::ResetForTests();
    }
}

TEST(Lang, CorruptOrMissingTablesKeepTheCurrentLanguage) {
    test::PlayerFixture pf;
    test::TempDir assets;
    auto oldRoot = platform::store::Resources::Root();
    std::filesystem::create_directories(assets / "i18n");
    platform::store::WriteFileAtomic(assets / "i18n" / "en.json", R"({"lang":"en","dataSet":{"Hi":"Hello"}})");
    // Cut off in the middle of the object, so parsing fails.
    platform::store::WriteFileAtomic(assets / "i18n" / "xx.json", R"({"lang":"xx","dataSet":{"Hi":)");
    platform::store::Resources::SetRoot(assets.Path());
    test::LogCapture logs;
    // Comes after SetRoot: tables loaded earlier stay in memory, and an "en" from the app's assets
    // would otherwise hide the one written here.
    ui::Lang::ResetForTests();
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", false));
    EXPECT_EQ(ui::Lang::K("Hi"), "Hello");
    // A table that exists but cannot be parsed makes the switch fail, while a missing one does
    // not: "yy" below returns true and is stored, yet the current language stays "en".
    EXPECT_FALSE(ui::Lang::SwitchLanguage("xx", true));
    EXPECT_TRUE(logs.Has("Deserialize LanguageData `xx` Exception:"));
    EXPECT_EQ(ui::Lang::CurrLanguage()->lang, "en");
    EXPECT_TRUE(ui::Lang::SwitchLanguage("yy", true)); // no table: the switch goes on
    EXPECT_EQ(ui::Lang::CurrLanguage()->lang, "en");
    EXPECT_EQ(pf.Profile().Settings().GetString(ui::Lang::LanguageSetKey), "yy");
    EXPECT_TRUE(std::filesystem::exists(assets / "i18n" / "xx.json")); // the corrupt table is kept
    platform::store::Resources::SetRoot(oldRoot);
    ui::Lang::ResetForTests();
}

// A table is read once: switching back to a language loaded before uses the table in memory,
// even when its resource has changed or gone since.
TEST(Lang, SwitchingBackUsesTheTableLoadedBefore) {
    test::PlayerFixture pf;
    test::TempDir assets;
    auto oldRoot = platform::store::Resources::Root();
    std::filesystem::create_directories(assets / "i18n");
    platform::store::WriteFileAtomic(assets / "i18n" / "en.json", R"({"lang":"en","dataSet":{"Hi":"Hello"}})");
    platform::store::WriteFileAtomic(assets / "i18n" / "zh.json", R"({"lang":"zh","dataSet":{"Hi":"你好"}})");
    platform::store::Resources::SetRoot(assets.Path());
    ui::Lang::ResetForTests();
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", false));
    // Kept to compare addresses later: the same pointer shows that the table was reused, not
    // parsed again into an equal one.
    const auto* english = ui::Lang::CurrLanguage();
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", false));
    EXPECT_EQ(ui::Lang::K("Hi"), "你好");
    // From here the files disagree with memory: English says "Changed" and Chinese is gone. A
    // second read would show up as a wrong text or a lost language.
    platform::store::WriteFileAtomic(assets / "i18n" / "en.json", R"({"lang":"en","dataSet":{"Hi":"Changed"}})");
    std::filesystem::remove(assets / "i18n" / "zh.json");
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", false));
    EXPECT_EQ(ui::Lang::CurrLanguage(), english);
    EXPECT_EQ(ui::Lang::K("Hi"), "Hello");
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", false));
    EXPECT_EQ(ui::Lang::K("Hi"), "你好");
    platform::store::Resources::SetRoot(oldRoot);
    ui::Lang::ResetForTests();
}

TEST(Lang, TablesHoldTheSameKeysInBothLanguages) {
    auto en = platform::text::FromJson<ui::LanguageData>(*platform::store::Resources::LoadText("i18n/en"));
    auto zh = platform::text::FromJson<ui::LanguageData>(*platform::store::Resources::LoadText("i18n/zh"));
    EXPECT_EQ(en.lang, "en");
    EXPECT_EQ(zh.lang, "zh");
    // This loop finds keys that Chinese lacks; the size comparison below finds the reverse. With
    // en {a, b} and zh {a, b, c} the loop passes and the sizes, 2 and 3, differ.
    for (auto& [key, text] : en.dataSet) {
        EXPECT_TRUE(zh.dataSet.count(key)) << key;
        EXPECT_FALSE(text.empty()) << key;
    }
    EXPECT_EQ(en.dataSet.size(), zh.dataSet.size());
    // Looked up in Chinese alone, which is enough once both tables are known to hold the same
    // keys.
    for (auto* key : {"Copy successful", "Failed to get configuration, please try again later", "Translation", "Record", "Find", "Settings"})
        EXPECT_TRUE(zh.dataSet.count(key)) << key;
}

TEST(Localize, MarkerHelpers) {
    EXPECT_EQ(ui::Localize::TranslateMarkers("plain"), "plain");
    // A marker without its closing tag is left as plain text, tag included.
    EXPECT_EQ(ui::Localize::TranslateMarkers("<LNG>unclosed"), "<LNG>unclosed");
    // Keys come back in order of appearance, and the text between two markers is skipped. An
    // opening without its end yields no key.
    EXPECT_EQ(ui::Localize::ImageKeys("IMG_a_IMG x IMG_b_IMG"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(ui::Localize::ImageKeys("IMG_open").empty());
}

namespace {

// The app's assets with a flag image per language, named by the image marker "flag".
class LocalizedImages : public UiFixture {
protected:
    // Calls Start itself instead of UiFixture::SetUp, because the app has to start after the
    // resource root points at the prepared copy.
    void SetUp() override {
        oldRoot = platform::store::Resources::Root();
        // The tables are edited below, so the work is done on a copy and the app's own assets stay
        // untouched.
        std::filesystem::copy(oldRoot, assets.Path(), std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(assets / "Image");
        for (auto lang : {"en", "zh"}) {
            // The content is just the word "png", not a picture: the tests compare paths and need
            // the file only to exist.
            platform::store::WriteFileAtomic(assets / "Image" / (std::string("flag_") + lang + ".png"), "png");
            auto table = assets / "i18n" / (std::string(lang) + ".json");
            auto json = platform::text::Json::parse(platform::store::ReadFile(table).value());
            // The table names the image without its extension, the form in which
            // BackgroundImagePath reports it.
            json["imageSet"]["flag"] = std::string("Image/flag_") + lang;
            platform::store::WriteFileAtomic(table, json.dump());
        }
        platform::store::Resources::SetRoot(assets.Path());
        Start();
    }
    void TearDown() override {
        // The app is taken down while its resources are still reachable; the old root returns
        // afterwards. The temporary directory is a member, so it outlives TearDown.
        UiFixture::TearDown();
        platform::store::Resources::SetRoot(oldRoot);
    }
    test::TempDir assets;
    std::filesystem::path oldRoot;
};

} // namespace

// Marked images follow the language: one whose image the layout sets at once, and one whose
// background comes from a style sheet and is known only once the page has measured it.
TEST_F(LocalizedImages, MarkedImagesFollowTheLanguage) {
    ui::UIViewOption<PlainView> opt;
    // The delimiter X is needed because the layout contains )" after each resource path, which
    // would end a plain raw string.
    opt.asset = Layout(R"X(<UXML><VisualElement name="v">
        <VisualElement name="inline" view-data-key="IMG_flag_IMG" style="background-image: resource('Image/flag_en')"/>
        <VisualElement name="styled" view-data-key="IMG_flag_IMG" class="flag-from-sheet"/>
        <VisualElement name="unmarked" style="background-image: resource('Image/flag_en')"/>
      </VisualElement></UXML>)X");
    auto* view = manager->AddView(opt);
    auto* inlined = ui::Q<Element>(view, "inline");
    auto* styled = ui::Q<Element>(view, "styled");
    auto* unmarked = ui::Q<Element>(view, "unmarked");
    EXPECT_EQ(inlined->BackgroundImagePath(), "Image/flag_en");
    // The marker alone gives no image: no background is known for this element until a measurement
    // reports one.
    EXPECT_EQ(styled->BackgroundImagePath(), "");

    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", true));
    EXPECT_EQ(inlined->BackgroundImagePath(), "Image/flag_zh");
    EXPECT_EQ(unmarked->BackgroundImagePath(), "Image/flag_en") << "no marker, no swap";

    // The page reports the style sheet's background: the current language's image is set.
    platform::ui::Geometry measured;
    measured.layout = {0, 0, 10, 10};
    // Says only that the page found some background, not which, so the path set next has to come
    // from the marker's key and the current language.
    measured.hasBackgroundImage = true;
    styled->GetDocument()->ApplyGeometry(styled, measured);
    EXPECT_EQ(styled->BackgroundImagePath(), "Image/flag_zh");
    // Once its background is known, the styled element switches just as the inline one does.
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", true));
    EXPECT_EQ(styled->BackgroundImagePath(), "Image/flag_en");
    EXPECT_EQ(inlined->BackgroundImagePath(), "Image/flag_en");
}
