/*
 * Checks the phone translation feature from single functions up to whole screens. The plain tests
 * call the dial pad, region, history, sample text and contact search functions directly. The
 * fixture tests drive the real views: they open the phone screen, click elements by name, step the
 * player's clock, and then read labels, the held dial state and the settings store. Simulated time
 * matters throughout, because a call connects after three seconds of dialing and then gains about
 * one line per second. Tests that depend on the random lines seed the calling view's shared
 * generator before the call begins.
 */
#include "PhoneTranslationFixture.h"

#include <algorithm>
#include <set>

#include "app/GameManager.h"
#include "platform/text/DateTime.h"
#include "screens/PhoneTranslationDialHistoryView.h"
#include "screens/PhoneTranslationSheets.h"
#include "screens/SelectRegionView.h"
#include "platform/ui/PageInput.h"
#include "ui/ElementExt.h"

using namespace parlivo;
using namespace parlivo::screens;
using namespace parlivo::platform::ui;
using data::LanguageType;
using ui::ElementExt;
using parlivo::test::LogCapture;
using parlivo::test::PhoneTranslationFixture;

namespace {

// A missing element yields a marker text with its name instead of a null dereference, so a
// comparison against it fails with a message that says which element was absent.
std::string TextOf(const ui::UIView* view, const std::string& name) {
    auto* e = ui::Q<Element>(view, name);
    return e ? e->Text() : "<missing " + name + ">";
}

} // namespace

// Covers the mapping from button names to keys and the length rule. Numbers 0 and 7 give their
// digits, 10 and 11 give '*' and '#', and 12 is past the last key. A name without a number, or
// with letters after "num", has no key, so a handler shared by other buttons can tell them apart.
TEST(PhoneDialPad, KeysOfButtonNamesAndTheLengthLimit) {
    struct Case {
        const char* name;
        std::optional<char> key;
    } cases[] = {{"num0", '0'}, {"num7", '7'}, {"num10", '*'}, {"num11", '#'}, {"num12", std::nullopt},
                 {"num", std::nullopt}, {"dial-btn", std::nullopt}, {"numx", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(DialPad::KeyOfButton(c.name), c.key) << c.name;

    std::string number;
    // Appends the digits 0 to 9 and then 0 to 4. The fifteenth append, a '4', is refused, so the
    // number stops at fourteen characters and ends in '3'.
    for (int i = 0; i < 15; ++i) DialPad::Append(number, static_cast<char>('0' + i % 10));
    EXPECT_EQ(number, "01234567890123");
    // The limit counts characters of either kind, so '#' is refused at fourteen just as a digit
    // is. The return value tells the caller whether the number changed.
    EXPECT_FALSE(DialPad::Append(number, '#'));
    EXPECT_TRUE(DialPad::DeleteLast(number));
    EXPECT_EQ(number.size(), 13u);
    std::string empty;
    EXPECT_FALSE(DialPad::DeleteLast(empty));
}

// "+1" belongs to both the USA and Canada, so the code alone is ambiguous: a region name decides,
// and without one the default region wins.
TEST(PhoneRegions, SharedCallingCodesPreferTheNamedThenTheDefaultRegion) {
    EXPECT_EQ(FindRegion("+1")->RegionName, "USA");
    EXPECT_EQ(FindRegion("+1", "Canada")->RegionName, "Canada");
    EXPECT_EQ(FindRegion("+81")->RegionName, "Japan");
    // An unknown code gives an empty result, so a caller must test it before reading the region as
    // the lines above do for codes known to be listed.
    EXPECT_FALSE(FindRegion("+999"));
    EXPECT_EQ(DefaultRegion().RegionNumCode, "+1");
}

// Covers three pure history helpers: the samples shown when there is no history, the sort order
// and the time format.
TEST(PhoneHistory, SampleEntriesAndNewestFirst) {
    auto samples = SampleHistory(1000);
    ASSERT_EQ(samples.size(), 3u);
    // The expected regions are given as indexes into the supported region list, so reordering its
    // first three entries changes what the samples must contain.
    const auto& regions = bridge::MyUtils::SupportRegion();
    struct Expect {
        const char* number;
        LanguageType mine, yours;
        std::size_t region;
    } expect[] = {{"13664578", LanguageType::Japanese, LanguageType::French, 0},
                  {"123123", LanguageType::Chinese, LanguageType::English, 1},
                  {"345345", LanguageType::Russian, LanguageType::Korean, 2}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(samples[i].dialDetail.phoneNumber, expect[i].number);
        EXPECT_EQ(samples[i].dialDetail.myLanguage, expect[i].mine);
        EXPECT_EQ(samples[i].dialDetail.yourLanguage, expect[i].yours);
        EXPECT_EQ(samples[i].dialDetail.phoneRegion.RegionNumCode, regions[expect[i].region].RegionNumCode);
        EXPECT_EQ(samples[i].startTime, 1000);
        EXPECT_EQ(samples[i].endTime, 0);
    }
    // Each item's number is its original index, so the joined string shows the resulting order.
    // Starts of 30, 10, 20 and 10 sort to item 0, then 2, then the tied items 1 and 3, which gives
    // "0213". An unstable sort could swap the last two.
    std::vector<HistoryItem> items(4);
    std::int64_t starts[] = {30, 10, 20, 10};
    for (int i = 0; i < 4; ++i) {
        items[i].startTime = starts[i];
        items[i].dialDetail.phoneNumber = std::to_string(i);
    }
    std::string order;
    for (const auto& item : NewestFirst(items)) order += item.dialDetail.phoneNumber;
    EXPECT_EQ(order, "0213"); // calls of the same start keep their stored order
    // Local time, "yyyy/MM/dd HH:mm:ss".
    auto ms = std::int64_t{1700000000} * 1000;
    // History times are in milliseconds while the platform call takes seconds. Both sides convert
    // to local time, so the check holds in whatever time zone it runs. The 64-bit type is needed
    // because 1,700,000,000,000 does not fit in 32 bits.
    EXPECT_EQ(FormatHistoryTime(ms), platform::text::DateTime::FromUnixSeconds(1700000000).ToString("yyyy/MM/dd HH:mm:ss"));
    EXPECT_EQ(FormatHistoryTime(ms).size(), 19u);
}

// Walks through the screens in one session and asks each view's binder which element names its
// layout lacked. Renaming an element in a layout without changing the view, or the reverse, shows
// up here.
TEST_F(PhoneTranslationFixture, EveryScreenLayoutHasTheNamesItsViewBinds) {
    LogCapture log;
    auto* layout = OpenPhone();
    ASSERT_NE(layout, nullptr);
    EXPECT_TRUE(layout->Binder()->Missing().empty());
    // An empty list of missing names would also result from a binder that was asked for nothing,
    // so this requires that a good number of names were really looked up.
    EXPECT_GE(layout->Binder()->Asked().size(), 20u);

    Click(phone, "region-btn");
    auto* region = Live<SelectRegionView>();
    ASSERT_NE(region, nullptr);
    EXPECT_TRUE(region->Binder()->Missing().empty());
    Click(region, "choose-region-btnClose");

    Click(phone, "dial-history");
    auto* history = Live<PhoneTranslationDialHistoryView>();
    ASSERT_NE(history, nullptr);
    EXPECT_TRUE(history->Binder()->Missing().empty());
    Click(history, "btn-page-lefttop");

    // The digits must be typed before the next clicks, because both the add-contact and the dial
    // button ignore an empty pad. They stay on the pad for the dial step further down.
    Type("12");
    Click(phone, "add-contact-btn");
    auto* add = Live<PhoneTranslationAddContactView>();
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->Binder()->Missing().empty());
    Click(add, "btnClose");

    // The contact sheet is added through the manager directly, which avoids having to deliver a
    // contact list first. The contact has no phone numbers, so the sheet must also open without
    // one.
    ui::UIViewOption<PhoneTranslationContactDetailView> detail(PhoneTranslationUILayout::ContactDetailAsset);
    detail.parent = phone->Root();
    detail.initParam = bridge::ContactListResult::ContactInfo{"Ana", "Silva", {}};
    auto* sheet = manager->AddView(detail);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->Binder()->Missing().empty());
    sheet->Destroy();

    Click(phone, "dial-btn");
    auto* dialing = Live<PhoneTranslationDialingView>();
    ASSERT_NE(dialing, nullptr);
    EXPECT_TRUE(dialing->Binder()->Missing().empty());
    // Steps just past the three-second wait, so the dialing view has given way to the calling
    // view.
    Player().StepFor(3.2);
    auto* calling = Live<PhoneTranslationCallingView>();
    ASSERT_NE(calling, nullptr);
    EXPECT_TRUE(calling->Binder()->Missing().empty());
    // One more second lets the first line of the call appear, since a line's layout can be checked
    // only once a line exists.
    Player().StepFor(1.1);
    auto* line = Live<PhoneTranslationCallingItemView>();
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->Binder()->Missing().empty());
    // The log check also catches layouts whose binders were not looked at one by one above.
    EXPECT_FALSE(log.Has("lacks the elements")) << "a layout lacks a bound name";
    EXPECT_FALSE(log.Has("lacks item-btn"));
}

// Follows the typed digits, the label and the stored number together. They agree while there are
// digits, but part when the last one is deleted.
TEST_F(PhoneTranslationFixture, DialPadTypesAtMostFourteenAndDeleteKeepsTheStoredNumber) {
    auto* layout = OpenPhone();
    auto* num = Find<Label>(phone, "num-input");
    // The placeholder is read from the layout rather than written here, so a change of its wording
    // does not break the test.
    const std::string placeholder = num->Text();
    EXPECT_FALSE(placeholder.empty());
    EXPECT_TRUE(num->ClassListContains("num-input-empty"));

    Type("12*#45678901234"); // fifteen keys
    // The fifteenth key, the final '4', is dropped. '*' and '#' count toward the fourteen.
    EXPECT_EQ(num->Text(), "12*#4567890123");
    EXPECT_EQ(layout->DialState().phoneNumber, "12*#4567890123");
    EXPECT_FALSE(num->ClassListContains("num-input-empty"));

    Click(phone, "num-del-btn");
    EXPECT_EQ(num->Text(), "12*#456789012");
    // One delete has already left thirteen characters, so thirteen more clicks empty the pad
    // exactly.
    for (int i = 0; i < 13; ++i) Click(phone, "num-del-btn");
    EXPECT_EQ(num->Text(), placeholder);
    EXPECT_TRUE(num->ClassListContains("num-input-empty"));
    // Emptying the pad brings back the placeholder but does not clear the held number. It keeps
    // the last value that was not empty, here the first digit typed.
    EXPECT_EQ(layout->DialState().phoneNumber, "1");
    // Dial and add-contact do nothing without digits.
    Click(phone, "dial-btn");
    Click(phone, "add-contact-btn");
    // The held number is still "1" at this point, so these checks also show that the two buttons
    // go by what is on the pad and not by the held state.
    EXPECT_EQ(Live<PhoneTranslationDialingView>(), nullptr);
    EXPECT_EQ(Live<PhoneTranslationAddContactView>(), nullptr);
}

// The two content panels swap a pair of opposite classes, and the floating indicator takes over
// the name of the selected tab. Both classes are checked on the contacts panel, because one that
// kept the old class as well would be styled as selected and unselected at once.
TEST_F(PhoneTranslationFixture, TabsMoveTheIndicatorAndSwapTheContentClasses) {
    OpenPhone();
    auto* dial = Find(phone, "dial-content");
    auto* book = Find(phone, "addressbook-content");
    EXPECT_TRUE(dial->ClassListContains("selectContent"));
    EXPECT_TRUE(book->ClassListContains("unSelectContent"));
    EXPECT_EQ(TextOf(phone, "float-txt"), "Dial");
    Click(phone, "addressbook-tab");
    // The indicator is moved by an inline align-self value: flex-start for the contacts tab and
    // flex-end for the dial tab.
    EXPECT_EQ(Find(phone, "float-tab")->GetStyle("align-self"), "flex-start");
    EXPECT_TRUE(book->ClassListContains("selectContent"));
    EXPECT_FALSE(book->ClassListContains("unSelectContent"));
    EXPECT_TRUE(dial->ClassListContains("unSelectContent"));
    EXPECT_EQ(TextOf(phone, "float-txt"), "Contacts");
    EXPECT_EQ(Find(phone, "input-search")->Text(), "Search");
    Click(phone, "dial-tab");
    EXPECT_EQ(Find(phone, "float-tab")->GetStyle("align-self"), "flex-end");
    EXPECT_TRUE(dial->ClassListContains("selectContent"));
}

// The picker answers with a region in both cases: the tapped one, or the default one when it is
// closed. Closing is therefore not a cancel that leaves the current region alone.
TEST_F(PhoneTranslationFixture, RegionPickerAnswersTheDefaultRegionWhenClosedWithoutATap) {
    auto* layout = OpenPhone();
    EXPECT_EQ(layout->DialState().phoneRegion.RegionName, "USA");
    Click(phone, "region-btn");
    auto* picker = Live<SelectRegionView>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->Current(), "+1");
    auto items = ui::Query<Button>(picker, "item-btn");
    // There is one button per supported region in list order, which is why the tests can pick a
    // region by its index, such as 8 for Japan or 1 for China.
    ASSERT_EQ(items.size(), bridge::MyUtils::SupportRegion().size());
    // Tap Japan.
    panel->Click(items[8]);
    // The player is stepped between the tap and the checks, so the answer has reached the phone
    // screen by the time its state is read.
    Player().StepFor(0.1);
    EXPECT_EQ(layout->DialState().phoneRegion.RegionName, "Japan");
    EXPECT_EQ(TextOf(phone, "region-btn-txt"), "+81");
    // The button's label attribute must follow the code as well, since it is set apart from the
    // visible text.
    EXPECT_EQ(ui::Q<Button>(phone, "region-btn")->GetAttribute("label"), "Region +81");
    EXPECT_EQ(Live<SelectRegionView>(), nullptr);
    // Closing without a tap answers the default region, not the current one.
    for (const char* close : {"choose-region-btnClose", "choose-region-touchClose"}) {
        // Each round starts with Japan selected. If the region were already the USA, a close that
        // answered nothing would pass unnoticed.
        Click(phone, "region-btn");
        Click(Live<SelectRegionView>(), close);
        Player().StepFor(0.1);
        EXPECT_EQ(layout->DialState().phoneRegion.RegionName, "USA") << close;
        EXPECT_TRUE(layout->DialState().phoneRegion.isDefault);
        EXPECT_EQ(TextOf(phone, "region-btn-txt"), "+1");
        // Japan again for the next round.
        Click(phone, "region-btn");
        panel->Click(ui::Query<Button>(Live<SelectRegionView>(), "item-btn")[8]);
        Player().StepFor(0.1);
    }
}

// The language picker is replaced by a recorder: each request keeps the current language, the
// title and an answer that the test completes itself. This checks what the screen asks for as well
// as how it uses the reply.
TEST_F(PhoneTranslationFixture, LanguageButtonsUseTheUntitledPickerOnTheCurrentLanguage) {
    auto* layout = OpenPhone();
    EXPECT_EQ(TextOf(phone, "your-lang-txt"), "English");
    EXPECT_EQ(TextOf(phone, "my-lang-txt"), *LongName(LanguageType::Chinese));
    Click(phone, "your-lang-btn");
    ASSERT_EQ(pickerCalls->size(), 1u);
    EXPECT_EQ(pickerCalls->back().current, LanguageType::English);
    // The phone screen passes no title, unlike the dialing view, whose picker is titled "Your
    // Language".
    EXPECT_EQ(pickerCalls->back().title, "");
    pickerCalls->back().answer->Complete(LanguageType::Japanese);
    Player().StepFor(0.1);
    EXPECT_EQ(layout->DialState().yourLanguage, LanguageType::Japanese);
    EXPECT_EQ(TextOf(phone, "your-lang-txt"), "Japanese");
    Click(phone, "my-lang-btn");
    // The last recorded call is now the one for the user's own language. It must start from
    // Chinese and not from the Japanese just chosen for the other party.
    EXPECT_EQ(pickerCalls->back().current, LanguageType::Chinese);
    pickerCalls->back().answer->Complete(LanguageType::Korean);
    Player().StepFor(0.1);
    EXPECT_EQ(layout->DialState().myLanguage, LanguageType::Korean);
    EXPECT_EQ(TextOf(phone, "my-lang-txt"), "Korean");
}

// Changes are held in memory while the screen is open and reach the store when the user goes back.
// The second half then drops the held state, so the values can come only from the store.
TEST_F(PhoneTranslationFixture, BackWritesTheDialStateAndTheNextVisitShowsIt) {
    auto* layout = OpenPhone();
    Click(phone, "your-lang-btn");
    pickerCalls->back().answer->Complete(LanguageType::German);
    Player().StepFor(0.1);
    Click(phone, "region-btn");
    panel->Click(ui::Query<Button>(Live<SelectRegionView>(), "item-btn")[1]); // China
    Player().StepFor(0.1);
    Type("5551");
    EXPECT_EQ(layout->DialState().phoneRegion.RegionNumCode, "+86");
    EXPECT_FALSE(platform::store::SettingsStore::Current()->HasKey("PhoneTransDialState")) << "registered without writing";
    Click(phone, "btn-page-lefttop");
    EXPECT_EQ(Live<screens::PhoneTranslationView>(), nullptr);
    ASSERT_TRUE(platform::store::SettingsStore::Current()->HasKey("PhoneTransDialState"));
    // Leaving without a call writes the dial state alone. No history key appears, so the next
    // visit still counts as having no history.
    EXPECT_FALSE(platform::store::SettingsStore::Current()->HasKey("PhoneTranslationDialHistory"));

    data::GlobalUser::UserProgress::ResetForTests(); // a new process
    layout = OpenPhone();
    EXPECT_EQ(layout->DialState().yourLanguage, LanguageType::German);
    EXPECT_EQ(layout->DialState().myLanguage, LanguageType::Chinese);
    // The stored number survives the restart although the pad itself opens empty: what was typed
    // is not restored from the state.
    EXPECT_EQ(layout->DialState().phoneNumber, "5551");
    EXPECT_EQ(TextOf(phone, "region-btn-txt"), "+86");
    EXPECT_EQ(TextOf(phone, "your-lang-txt"), "German");
    EXPECT_EQ(layout->Typed(), "") << "the pad starts empty";
}

// Text that cannot be parsed must not stop the screen from opening and must not be lost. It is
// copied to a key with the suffix ".unreadable" before the defaults take its place.
TEST_F(PhoneTranslationFixture, GarbledStoredStateStartsFromDefaultsAndKeepsTheText) {
    auto* store = platform::store::SettingsStore::Current();
    store->SetString("PhoneTransDialState", "{not json");
    store->SetString("PhoneTranslationDialHistory", "[1,2");
    auto* layout = OpenPhone();
    EXPECT_EQ(layout->DialState().myLanguage, LanguageType::Chinese);
    EXPECT_EQ(layout->DialState().phoneRegion.RegionName, "USA");
    EXPECT_TRUE(layout->History().historyList.empty());
    EXPECT_EQ(store->GetString("PhoneTransDialState.unreadable"), "{not json");
    EXPECT_EQ(store->GetString("PhoneTranslationDialHistory.unreadable"), "[1,2");
    // Going back writes the defaults under the normal key. This is the step at which the original
    // text would disappear if it had not been set aside.
    Click(phone, "btn-page-lefttop");
    EXPECT_EQ(store->GetString("PhoneTransDialState.unreadable"), "{not json") << "kept after the defaults were written";
}

// A stored region that lacks its text key is matched against the region list by code and name.
// With the code alone, "+1" would resolve to the USA, so the "canada" key also shows that the name
// takes part.
TEST_F(PhoneTranslationFixture, StoredRegionWithoutKeyIsCompletedFromTheRegionList) {
    auto* store = platform::store::SettingsStore::Current();
    store->SetString("PhoneTransDialState", R"({"myLanguage":3,"yourLanguage":6,"phoneRegion":{"RegionNumCode":"+1","RegionName":"Canada"},"phoneNumber":"77"})");
    auto* layout = OpenPhone();
    EXPECT_EQ(layout->DialState().phoneRegion.RegionI18nKey, "canada");
    EXPECT_EQ(layout->DialState().myLanguage, LanguageType::Japanese);
    EXPECT_EQ(TextOf(phone, "my-lang-txt"), "Japanese");
}

// With nothing stored, the list shows three samples. Choosing an entry closes the list and dials
// with that entry's own number, region and languages rather than those set on the phone screen.
TEST_F(PhoneTranslationFixture, HistoryListShowsTheSamplesAndAChoiceStartsItsCall) {
    OpenPhone();
    Click(phone, "dial-history");
    auto* history = Live<PhoneTranslationDialHistoryView>();
    ASSERT_NE(history, nullptr);
    auto nums = ui::Query<Label>(history, "txt-phonenum");
    ASSERT_EQ(nums.size(), 3u);
    EXPECT_EQ(nums[0]->Text(), "+1 13664578");
    EXPECT_EQ(nums[1]->Text(), "+86 123123");
    EXPECT_EQ(nums[2]->Text(), "+33 345345");
    // The list shows the short area name "China", while the region's full name, checked on the
    // dialing state below, also holds the Chinese characters.
    EXPECT_EQ(ui::Query<Label>(history, "txt-area")[1]->Text(), "China");
    EXPECT_EQ(ui::Query<Label>(history, "txt-time")[0]->Text().size(), 19u);
    // The samples live in the held history; nothing is written yet.
    EXPECT_EQ(phone->Behaviour()->History().historyList.size(), 3u);
    EXPECT_FALSE(StoredHistory());

    // The second button matches the second number, 123123, whose languages are Chinese and
    // English.
    panel->Click(ui::Query<Button>(history, "btn-item")[1]);
    Player().StepFor(0.1);
    EXPECT_EQ(Live<PhoneTranslationDialHistoryView>(), nullptr);
    auto* dialing = Live<PhoneTranslationDialingView>();
    ASSERT_NE(dialing, nullptr);
    EXPECT_EQ(dialing->State()->phoneNumber, "123123");
    EXPECT_EQ(dialing->State()->myLanguage, LanguageType::Chinese);
    EXPECT_EQ(dialing->State()->yourLanguage, LanguageType::English);
    EXPECT_EQ(dialing->State()->phoneRegion.RegionName, "China(中国)");
    EXPECT_EQ(TextOf(dialing, "contact-num-txt"), "+86 123123");
}

// A stored history replaces the samples and is sorted for display.
TEST_F(PhoneTranslationFixture, HistoryFromTheStoreIsShownNewestFirst) {
    PhoneTranslationDialHistory stored;
    // The entries are stored in the order 3, 1, 2 with matching start times, so neither the stored
    // order nor its reverse gives the expected 3, 2, 1.
    for (auto [num, start] : {std::pair{"3", 3000}, {"1", 1000}, {"2", 2000}}) {
        HistoryItem item;
        item.startTime = start;
        item.dialDetail = PhoneTransDialState::Defaults();
        item.dialDetail.phoneNumber = num;
        stored.historyList.push_back(item);
    }
    platform::store::SettingsStore::Current()->SetString("PhoneTranslationDialHistory", platform::text::ToJson(stored));
    OpenPhone();
    Click(phone, "dial-history");
    auto nums = ui::Query<Label>(Live<PhoneTranslationDialHistoryView>(), "txt-phonenum");
    ASSERT_EQ(nums.size(), 3u);
    EXPECT_EQ(nums[0]->Text(), "+1 3");
    EXPECT_EQ(nums[1]->Text(), "+1 2");
    EXPECT_EQ(nums[2]->Text(), "+1 1");
    Click(Live<PhoneTranslationDialHistoryView>(), "btn-page-lefttop");
    EXPECT_EQ(Live<PhoneTranslationDialingView>(), nullptr) << "back answers no entry";
}

// Follows one call from dialing to its history entry. It shows when the views replace each other,
// which settings belong to the call, and that hanging up records the call once.
TEST_F(PhoneTranslationFixture, ACallConnectsAfterThreeSecondsFillsAndHangUpWritesOneEntry) {
    PhoneTranslationCallingView::Random().seed(11);
    auto* layout = OpenPhone();
    Type("612345");
    Click(phone, "dial-btn");
    auto* dialing = Live<PhoneTranslationDialingView>();
    ASSERT_NE(dialing, nullptr);
    EXPECT_EQ(TextOf(dialing, "contact-num-txt"), "+1 612345");
    EXPECT_EQ(TextOf(dialing, "contact-calling-txt"), "Calling");
    EXPECT_EQ(TextOf(dialing, "pos-area-txt"), "USA");
    EXPECT_EQ(TextOf(dialing, "demo-notice"), "Demonstration: no call is placed");
    // The call's state is a copy: the dialing view's language change stays with the call.
    Click(dialing, "yourLanguage");
    EXPECT_EQ(pickerCalls->back().title, "Your Language");
    pickerCalls->back().answer->Complete(LanguageType::Italian);
    Player().StepFor(0.1);
    EXPECT_EQ(TextOf(dialing, "yourLanguageLabel"), "Italian");
    // The call took its own copy of the state when it began, so a language chosen during dialing
    // must not leak back to the phone screen.
    EXPECT_EQ(layout->DialState().yourLanguage, LanguageType::English);
    Click(dialing, "dialing-speaker");
    EXPECT_TRUE(dialing->State()->isSpeakerOn);

    // A tenth of a second has already passed, so this brings the wait to about 2.6 seconds and the
    // call must not have connected. The next half second crosses the three-second mark.
    Player().StepFor(2.5);
    EXPECT_EQ(Live<PhoneTranslationCallingView>(), nullptr);
    Player().StepFor(0.5);
    auto* calling = Live<PhoneTranslationCallingView>();
    ASSERT_NE(calling, nullptr);
    EXPECT_EQ(Live<PhoneTranslationDialingView>(), nullptr);
    EXPECT_EQ(TextOf(calling, "yourLanguageLabel"), "Italian");
    EXPECT_EQ(Find(calling, "quick-input")->Text(), "Type a number, an address or a note");
    EXPECT_EQ(TextOf(calling, "call-timer"), "00:00");

    // The call has been running for about 0.1 seconds, so this takes it to about 3.25: three lines
    // have arrived and the timer, which drops fractions, reads 00:03.
    Player().StepFor(3.15);
    EXPECT_EQ(calling->List()->ChildCount(), 3u);
    EXPECT_EQ(TextOf(calling, "call-timer"), "00:03") << "the call's running time";
    EXPECT_FALSE(calling->IsOver());
    Click(calling, "btn-stop");
    EXPECT_EQ(Live<PhoneTranslationCallingView>(), nullptr);
    // Time goes on after the hang-up, so a step left over from the call would have the chance to
    // add a second entry before the count is checked.
    Player().StepFor(3);
    auto stored = StoredHistory();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->historyList.size(), 1u);
    const auto& entry = stored->historyList[0];
    EXPECT_EQ(entry.callType, HistoryItem::CallType::CallOut);
    EXPECT_EQ(entry.dialDetail.phoneNumber, "612345");
    // The entry must record the state of the call, with Italian and the speaker on, and not the
    // phone screen's state, which still has English.
    EXPECT_EQ(entry.dialDetail.yourLanguage, LanguageType::Italian);
    EXPECT_TRUE(entry.dialDetail.isSpeakerOn);
    EXPECT_GT(entry.startTime, 0);
    EXPECT_GE(entry.endTime, entry.startTime);

    // The history list shows the call and no samples.
    Click(phone, "dial-history");
    auto nums = ui::Query<Label>(Live<PhoneTranslationDialHistoryView>(), "txt-phonenum");
    ASSERT_EQ(nums.size(), 1u);
    EXPECT_EQ(nums[0]->Text(), "+1 612345");
}

// Redialing or cancelling must end the earlier three-second wait. A wait that kept running would
// open a calling view the user no longer expects.
TEST_F(PhoneTranslationFixture, CancelOrRedialWhileDialing) {
    OpenPhone();
    Type("1");
    Click(phone, "dial-btn");
    Player().StepFor(2);
    Click(Live<PhoneTranslationDialingView>(), "dail-redail-btn");
    Player().StepFor(2);
    // Four seconds have passed since the first dial but two since the redial, so a wait that was
    // not restarted would have connected by now.
    EXPECT_EQ(Live<PhoneTranslationCallingView>(), nullptr) << "redial restarts the wait";
    Player().StepFor(1.1);
    ASSERT_NE(Live<PhoneTranslationCallingView>(), nullptr);
    // If the first wait were still alive beside the second, two calling views would be open.
    EXPECT_EQ(CountLive<PhoneTranslationCallingView>(), 1) << "one connection only";
    Click(Live<PhoneTranslationCallingView>(), "btn-stop");

    for (const char* cancel : {"dialing-stop", "dail-cancel-btn"}) {
        // The digit typed at the start is still on the pad, so dialing works again without typing.
        Click(phone, "dial-btn");
        Player().StepFor(1.5);
        Click(Live<PhoneTranslationDialingView>(), cancel);
        // Five seconds is well past the time at which the cancelled call would have connected.
        Player().StepFor(5);
        EXPECT_EQ(Live<PhoneTranslationCallingView>(), nullptr) << cancel;
        EXPECT_EQ(Live<PhoneTranslationDialingView>(), nullptr) << cancel;
    }
    EXPECT_EQ(StoredHistory()->historyList.size(), 1u) << "only the call that connected";
}

// Closing the phone screen must also end the waits of the views opened from it, or a later step
// could act on views that are gone.
TEST_F(PhoneTranslationFixture, ClosingThePhoneScreenLeavesNoPendingStep) {
    OpenPhone();
    Type("42");
    // During dialing.
    Click(phone, "dial-btn");
    // The shared handle keeps the wait state alive on its own, so it can still be inspected after
    // the view that owned it has been destroyed.
    auto waits = Live<PhoneTranslationDialingView>()->Waits().Share();
    Player().StepFor(1);
    // Exactly one wait is pending while dialing, the one that would connect the call. The check
    // makes sure there is something to cancel.
    EXPECT_EQ(waits->waiters.size(), 1u);
    phone->Destroy();
    Player().StepFrame();
    EXPECT_TRUE(waits->waiters.empty());
    EXPECT_TRUE(waits->closed);
    Player().StepFor(5);
    EXPECT_EQ(Live<PhoneTranslationDialingView>(), nullptr);
    EXPECT_EQ(Live<PhoneTranslationCallingView>(), nullptr);

    // During a call.
    OpenPhone();
    // The pad opens empty on a new screen, so the number has to be typed again before dialing.
    Type("42");
    Click(phone, "dial-btn");
    // Three seconds connect the call and a little over one more brings it into its run of lines,
    // so the call has waits of its own pending.
    Player().StepFor(4.2);
    auto* calling = Live<PhoneTranslationCallingView>();
    ASSERT_NE(calling, nullptr);
    waits = calling->Waits().Share();
    EXPECT_FALSE(waits->waiters.empty());
    Click(phone, "btn-page-lefttop"); // back, under the call view
    EXPECT_TRUE(waits->waiters.empty());
    // The line count is taken right after the close and compared again five seconds later. A
    // surviving timer would add lines in between.
    int lines = CountLive<PhoneTranslationCallingItemView>();
    Player().StepFor(5);
    EXPECT_EQ(CountLive<PhoneTranslationCallingItemView>(), lines);
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(Live<PhoneTranslationCallingView>(), nullptr);
    // An entry is written on hang-up. A call that ends because its screen was closed leaves no
    // history.
    EXPECT_FALSE(StoredHistory()) << "no call ended with a hang-up";
}

namespace {
// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are the first bytes of
// characters. "你好世界!" is 13 bytes, four characters of three bytes and one of a single byte, and
// counts as 5.
std::size_t CodePoints(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}
} // namespace

// Sample 0 is a greeting and sample 1 is a long line built from it. Going through the app's own
// language table means that a newly added language without a sample of its own fails here.
TEST(PhoneCallSamples, EveryLanguageOfTheAppHasItsOwnGreetingAndTheLongLineRepeatsIt) {
    using screens::PhoneTranslationCallingView;
    std::size_t languages = 0;
    for (const auto& [language, desc] : data::Language::LanguageName()) {
        ++languages;
        auto greeting = PhoneTranslationCallingView::SampleText(0, language);
        auto longLine = PhoneTranslationCallingView::SampleText(1, language);
        EXPECT_FALSE(greeting.empty()) << data::ToString(language);
        // English is left out because it is the text the others are compared with.
        if (language != LanguageType::English) {
            EXPECT_NE(greeting, PhoneTranslationCallingView::SampleText(0, LanguageType::English))
                << data::ToString(language) << " falls back to English";
        }
        EXPECT_GT(longLine.size(), greeting.size() * 6) << data::ToString(language) << " has a long line";
    }
    // Guards against a loop that ran over too few languages. The number has to be changed along
    // with the language table.
    EXPECT_EQ(languages, 16u);
    // The default pair: the other party's English line and its Chinese translation.
    auto line = PhoneTranslationCallingView::SampleLine(1, LanguageType::English, LanguageType::Chinese);
    std::string english, chinese;
    // Twelve repeats of the 12-character greeting give the 144 characters expected below, and
    // twelve of the 5-character Chinese one give 60.
    for (int i = 0; i < 12; ++i) {
        english += "Hello world!";
        chinese += "你好世界!";
    }
    EXPECT_EQ(line.SourceText, english);
    EXPECT_EQ(line.SourceText.size(), 144u);
    EXPECT_EQ(line.TranslationText, chinese);
    EXPECT_EQ(CodePoints(line.TranslationText), 60u);
    EXPECT_EQ(line.SourceLanguage, "English");
    EXPECT_EQ(line.TranslationLanguage, "Chinese");
    EXPECT_EQ(line.RecognizerType, speech::RecognizerType::Recognized);
    // The first language argument is the one spoken and the second the one translated into.
    // Swapping them would exchange both the texts and the language names.
    auto shortLine = PhoneTranslationCallingView::SampleLine(0, LanguageType::Russian, LanguageType::Japanese);
    EXPECT_EQ(shortLine.SourceText, "Привет, мир");
    EXPECT_EQ(shortLine.TranslationText, "こんにちは世界");
    EXPECT_EQ(shortLine.SourceLanguage, "Russian");
    EXPECT_EQ(shortLine.TranslationLanguage, "Japanese");
}

// Checks the randomly chosen parts of a call: who speaks and which sample is used. Fixed seeds
// make a call repeatable, so whole calls can be compared.
TEST_F(PhoneTranslationFixture, LinesTakeARandomSideAndSampleFromTheSeededGenerator) {
    struct Line {
        bool mine;
        std::string spoken, translation;
        bool operator==(const Line&) const = default;
    };
    // Plays one full call and returns its lines. The generator is seeded first and the screen is
    // destroyed at the end, so runs share no state apart from what the store holds.
    auto runCall = [&](unsigned seed, LanguageType mine, LanguageType yours) {
        PhoneTranslationCallingView::Random().seed(seed);
        auto* layout = OpenPhone();
        // The languages are set on the held state directly. This must happen before dialing,
        // because the call works on a copy taken at that moment.
        layout->DialState().myLanguage = mine;
        layout->DialState().yourLanguage = yours;
        Type("9");
        Click(phone, "dial-btn");
        Player().StepFor(3.05);
        auto* calling = Live<PhoneTranslationCallingView>();
        EXPECT_NE(calling, nullptr);
        // Forty seconds at one line per second give the forty lines counted below; the small extra
        // keeps the last one clear of the boundary.
        Player().StepFor(40.05);
        std::vector<Line> lines;
        for (auto* v : manager->Views()) {
            auto* line = dynamic_cast<PhoneTranslationCallingItemView*>(v);
            if (!line || line->IsDestroyed()) continue;
            // A line counts as the user's own when IsSecondLang is true. It then has the "my-side"
            // class and is aligned to the far end, while the other party's line carries no inline
            // alignment, which reads as an empty string here.
            EXPECT_TRUE(ui::Q<Element>(line, "face-item-root")->ClassListContains(line->IsSecondLang() ? "my-side" : "your-side"));
            EXPECT_EQ(ui::Q<Element>(line, "face-item-root")->GetStyle("align-self").value_or(""),
                      line->IsSecondLang() ? "flex-end" : "");
            EXPECT_FALSE(ElementExt::IsVisible(ui::Q<Element>(line, "container-recording")));
            lines.push_back({line->IsSecondLang(), TextOf(line, "first-lang-content"), TextOf(line, "second-lang-content")});
        }
        Click(calling, "btn-stop");
        phone->Destroy();
        Player().StepFrame();
        return lines;
    };
    // The user speaks their language and reads the other party's; the other party the reverse.
    const std::pair<LanguageType, LanguageType> pairs[] = {
        {LanguageType::Chinese, LanguageType::English},
        {LanguageType::Russian, LanguageType::Arabic},
        {LanguageType::Cantonese, LanguageType::Portuguese},
    };
    // Two of the three pairs have no English in them, so a line that fell back to English would be
    // recognised as being in the wrong language.
    for (auto [mine, yours] : pairs) {
        SCOPED_TRACE(data::ToString(mine) + " and " + data::ToString(yours));
        auto first = runCall(5, mine, yours);
        ASSERT_EQ(first.size(), 40u);
        std::set<bool> sides;
        std::set<int> samples;
        for (const auto& line : first) {
            sides.insert(line.mine);
            // For Russian and Arabic, a line of the user's is spoken in Russian and translated
            // into Arabic, and a line of the other party's is the reverse.
            auto spoken = line.mine ? mine : yours, heard = line.mine ? yours : mine;
            // The sample number is recovered by comparing the spoken text with both samples. The
            // translation must then be the same sample in the other language, not just some text
            // in it.
            int sample = line.spoken == PhoneTranslationCallingView::SampleText(0, spoken)   ? 0
                         : line.spoken == PhoneTranslationCallingView::SampleText(1, spoken) ? 1
                                                                                             : -1;
            ASSERT_NE(sample, -1) << "a line in the wrong language: " << line.spoken;
            EXPECT_EQ(line.translation, PhoneTranslationCallingView::SampleText(sample, heard));
            samples.insert(sample);
        }
        // With forty lines, both sides and both samples are expected to turn up. A generator stuck
        // on one value would leave one of these sets with a single member.
        EXPECT_EQ(sides.size(), 2u);
        EXPECT_EQ(samples.size(), 2u);
        EXPECT_EQ(runCall(5, mine, yours), first) << "the same seed gives the same call";
        // This rests on seeds 5 and 6 giving different calls. A change in how the random values
        // are drawn may require other seeds here.
        EXPECT_NE(runCall(6, mine, yours), first);
    }
}

// The test plays the part of the host. Opening the tab registers a callback, and calling it
// delivers the contacts, which are requested once in the life of the screen.
TEST_F(PhoneTranslationFixture, ContactsTabShowsTheHostsContactsOnce) {
    OpenPhone();
    Click(phone, "addressbook-tab");
    auto& gm = app::GameManager::Instance();
    ASSERT_TRUE(gm.onContactList) << "the list was asked for";
    bridge::ContactListResult result;
    result.PlatformResultCode = 25;
    result.isParsed = true;
    result.contactList = {{"Ana", "Silva", {"+351 912 000 111", "21 000 0000"}}, {"Front", "Desk", {}}};
    gm.onContactList(result);
    Player().StepFor(0.1);
    auto names = ui::Query<Label>(phone, "txt-name");
    auto phones = ui::Query<Label>(phone, "txt-phone");
    ASSERT_EQ(names.size(), 2u);
    // First and last name are joined without a space. Of several phone numbers the first is shown,
    // and a contact without one gets an empty label.
    EXPECT_EQ(names[0]->Text(), "AnaSilva");
    EXPECT_EQ(phones[0]->Text(), "+351 912 000 111");
    EXPECT_EQ(phones[1]->Text(), "");
    Click(phone, "dial-tab");
    Click(phone, "addressbook-tab");
    // The callback is gone after its one delivery, and returning to the tab must not register it
    // again. The rows must not be doubled either.
    EXPECT_FALSE(gm.onContactList) << "read once per screen";
    EXPECT_EQ(ui::Query<Label>(phone, "txt-name").size(), 2u);

    panel->Click(ui::Query<Button>(phone, "btn-right-detail")[1]);
    Player().StepFrame();
    auto* detail = Live<PhoneTranslationContactDetailView>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(TextOf(detail, "txt-name"), "FrontDesk");
    EXPECT_EQ(TextOf(detail, "txt-phone"), "");
    Click(detail, "btnOutClose");
    EXPECT_EQ(Live<PhoneTranslationContactDetailView>(), nullptr);
}

// Runs once with no result at all and once with a default-constructed result. Both must leave an
// empty list and a single log line.
TEST_F(PhoneTranslationFixture, NoContactListLeavesTheTabEmptyWithOneLine) {
    for (bool absent : {true, false}) {
        LogCapture log;
        OpenPhone();
        Click(phone, "addressbook-tab");
        auto& gm = app::GameManager::Instance();
        ASSERT_TRUE(gm.onContactList);
        if (absent) {
            gm.onContactList(std::nullopt);
        } else {
            gm.onContactList(bridge::ContactListResult{});
        }
        Player().StepFor(0.1);
        EXPECT_TRUE(ui::Query<Label>(phone, "txt-name").empty());
        EXPECT_EQ(log.Count("contacts tab stays empty", true), 1);
        // The screen is destroyed between rounds, because the contacts are asked for once per
        // screen and the second round needs a new request.
        phone->Destroy();
        Player().StepFrame();
    }
}

// The name field's text works as a hint: it disappears while there is a value and returns when the
// value is cleared. Closing the sheet stores nothing under the checked key.
TEST_F(PhoneTranslationFixture, AddContactSheetShowsTheNumberAndTheNameLabel) {
    OpenPhone();
    Type("8000");
    Click(phone, "add-contact-btn");
    auto* sheet = Live<PhoneTranslationAddContactView>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(TextOf(sheet, "txt-contact-num"), "+1 8000");
    auto* name = Find<TextField>(sheet, "input-contact-name");
    EXPECT_EQ(name->Text(), "Please input your name");
    panel->ChangeValue(name, "Zoe");
    Player().StepFrame();
    EXPECT_EQ(name->Text(), "");
    panel->ChangeValue(name, "");
    Player().StepFrame();
    EXPECT_EQ(name->Text(), "Please input your name");
    Click(sheet, "btnOutClose");
    EXPECT_EQ(Live<PhoneTranslationAddContactView>(), nullptr);
    EXPECT_FALSE(platform::store::SettingsStore::Current()->HasKey("ContactInfo"));
}

// Follows saved contacts through their whole life: refused without a name, saved, listed,
// searched, called, deleted and listed again on the next visit.
TEST_F(PhoneTranslationFixture, SaveStoresTheContactWhichTheContactsTabCallsAndDeletes) {
    auto* store = platform::store::SettingsStore::Current();
    // Reads the store anew on every use, so the checks see what was really written. A missing key
    // counts as an empty list.
    auto stored = [&] {
        return store->HasKey("PhoneTranslationContacts")
                   ? platform::text::FromJson<PhoneTranslationContacts>(store->GetString("PhoneTranslationContacts")).contactList
                   : std::vector<SavedContact>{};
    };
    // Fills in and saves the sheet as a user would. A successful save closes the sheet, so the
    // returned pointer is meant for the case in which the save is refused.
    auto save = [&](const std::string& digits, const std::string& name) {
        // Fourteen deletes clear the pad whatever it holds, since that is its greatest length.
        // Deleting on an empty pad does no harm.
        for (std::size_t i = 0; i < 14; ++i) Click(phone, "num-del-btn");
        Type(digits);
        Click(phone, "add-contact-btn");
        auto* sheet = Live<PhoneTranslationAddContactView>();
        EXPECT_NE(sheet, nullptr);
        panel->ChangeValue(Find<TextField>(sheet, "input-contact-name"), name);
        Player().StepFrame();
        Click(sheet, "btn-save");
        return sheet;
    };
    OpenPhone();
    // Without a name, Save says so and keeps the sheet open with nothing stored.
    auto* sheet = save("5550123", "   ");
    EXPECT_EQ(Live<PhoneTranslationAddContactView>(), sheet);
    EXPECT_TRUE(ElementExt::IsVisible(Find(sheet, "add-contact-error")));
    EXPECT_EQ(TextOf(sheet, "add-contact-error"), "Enter a name to save the contact");
    EXPECT_TRUE(stored().empty());
    Click(sheet, "btnClose");

    save("5550123", "  Zoë Berg ");
    EXPECT_EQ(Live<PhoneTranslationAddContactView>(), nullptr) << "a saved contact closes the sheet";
    ASSERT_EQ(stored().size(), 1u);
    // Spaces at both ends of the name are removed and the inner one stays. This is also why a name
    // of three spaces was refused above.
    EXPECT_EQ(stored()[0].name, "Zoë Berg");
    EXPECT_EQ(stored()[0].Number(), "+1 5550123");

    // The contacts tab: the saved contacts first, the newest at the top, then the device's.
    Click(phone, "addressbook-tab");
    auto& gm = app::GameManager::Instance();
    ASSERT_TRUE(gm.onContactList);
    bridge::ContactListResult result;
    result.isParsed = true;
    result.contactList = {{"Front", "Desk", {"+44 20 7946 0000"}}};
    gm.onContactList(result);
    Player().StepFor(0.1);
    Click(phone, "dial-tab");
    save("81234", "Ana");  // the tab is already filled: the new contact joins it at once
    auto names = [&] {
        std::vector<std::string> out;
        for (auto* n : ui::Query<Label>(phone, "txt-name")) out.push_back(n->Text());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Ana", "Zoë Berg", "FrontDesk"}));
    ASSERT_EQ(stored().size(), 2u);
    // The search finds a saved contact by its number.
    panel->ChangeValue(Find<TextField>(phone, "input-search"), "555 0123");
    Player().StepFrame();
    auto items = ui::Query<Label>(phone, "txt-name");
    // The row is the label's second ancestor, and filtering hides rows instead of removing them.
    // The digits 5550123 occur in Zoë's number but not in Ana's 81234.
    EXPECT_TRUE(ElementExt::IsVisible(items[1]->Parent()->Parent()) && !ElementExt::IsVisible(items[0]->Parent()->Parent()));
    // The filter is cleared so that the rows used by index below are shown again.
    panel->ChangeValue(Find<TextField>(phone, "input-search"), "");
    Player().StepFrame();

    // Call starts a call with the saved number and region and the screen's languages.
    phone->Behaviour()->DialState().yourLanguage = LanguageType::German;
    // The list is Ana, Zoë Berg, FrontDesk, so index 1 is Zoë and index 0, used later for the
    // deletion, is Ana.
    panel->Click(ui::Query<Button>(phone, "btn-right-detail")[1]);
    Player().StepFrame();
    auto* detail = Live<PhoneTranslationContactDetailView>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(TextOf(detail, "txt-name"), "Zoë Berg");
    EXPECT_EQ(TextOf(detail, "txt-phone"), "+1 5550123");
    EXPECT_TRUE(ElementExt::IsVisible(Find(detail, "btn-call")) && ElementExt::IsVisible(Find(detail, "btn-del")));
    Click(detail, "btn-call");
    auto* dialing = Live<PhoneTranslationDialingView>();
    ASSERT_NE(dialing, nullptr);
    EXPECT_EQ(TextOf(dialing, "contact-num-txt"), "+1 5550123");
    EXPECT_EQ(dialing->State()->yourLanguage, LanguageType::German);
    // Ends the dialing before it can connect, so no call view covers the steps that follow.
    Click(dialing, "dialing-stop");

    // Delete asks first, on Cancel; confirmed, the contact leaves the store and the list.
    panel->Click(ui::Query<Button>(phone, "btn-right-detail")[0]);
    Player().StepFrame();
    detail = Live<PhoneTranslationContactDetailView>();
    ASSERT_NE(detail, nullptr);
    Click(detail, "btn-del");
    // Finds a dialog button by its label among the live views and gives null when there is none.
    // It searches again on each use, because every press of Delete opens a new dialog.
    auto confirm = [&](const std::string& title) -> Element* {
        for (auto* v : manager->Views()) {
            if (v->IsDestroyed()) continue;
            for (auto* b : QueryAll(v->Root(), {"btn-root", {}, std::nullopt})) {
                auto* txt = QueryFirst(b, {"txt", {}, std::nullopt});
                if (txt && txt->Text() == title) return b;
            }
        }
        return nullptr;
    };
    ASSERT_NE(confirm("Cancel"), nullptr);
    // The focus starts on Cancel, so confirming the dialog by reflex does not delete the contact.
    EXPECT_EQ(confirm("Cancel")->GetAttribute("initial-focus"), std::optional<std::string>("true"));
    panel->Click(confirm("Cancel"));
    Player().StepFrame();
    EXPECT_EQ(stored().size(), 2u) << "Cancel deletes nothing";
    // The contact sheet stays open after Cancel, so the same pointer is still good for the second
    // attempt.
    Click(detail, "btn-del");
    panel->Click(confirm("Delete"));
    Player().StepFrame();
    EXPECT_EQ(Live<PhoneTranslationContactDetailView>(), nullptr);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].name, "Zoë Berg");
    EXPECT_EQ(names(), (std::vector<std::string>{"Zoë Berg", "FrontDesk"}));

    // The next visit lists the saved contact again; a device contact still offers neither button.
    phone->Destroy();
    Player().StepFrame();
    OpenPhone();
    Click(phone, "addressbook-tab");
    // The new screen has registered its own callback, so the device's list has to be delivered
    // again.
    gm.onContactList(result);
    Player().StepFor(0.1);
    EXPECT_EQ(names(), (std::vector<std::string>{"Zoë Berg", "FrontDesk"}));
    panel->Click(ui::Query<Button>(phone, "btn-right-detail")[1]);
    Player().StepFrame();
    detail = Live<PhoneTranslationContactDetailView>();
    ASSERT_NE(detail, nullptr);
    // This contact does have a phone number, so it is its origin on the device, and not a missing
    // number, that hides the two buttons.
    EXPECT_FALSE(ElementExt::IsVisible(Find(detail, "btn-call")) || ElementExt::IsVisible(Find(detail, "btn-del")));
}

// An empty answer from the device must not leave the tab unable to show rows. A contact saved
// afterwards has to appear without the tab being opened again.
TEST_F(PhoneTranslationFixture, AContactSavedAfterAnEmptyDeviceListIsListedAtOnce) {
    OpenPhone();
    Click(phone, "addressbook-tab");
    auto& gm = app::GameManager::Instance();
    ASSERT_TRUE(gm.onContactList);
    gm.onContactList(std::nullopt);
    Player().StepFor(0.1);
    Click(phone, "dial-tab");
    Type("31");
    Click(phone, "add-contact-btn");
    auto* sheet = Live<PhoneTranslationAddContactView>();
    ASSERT_NE(sheet, nullptr);
    panel->ChangeValue(Find<TextField>(sheet, "input-contact-name"), "Li");
    Player().StepFrame();
    Click(sheet, "btn-save");
    // The rows are read straight after Save, with no extra step of the player in between.
    auto names = ui::Query<Label>(phone, "txt-name");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0]->Text(), "Li");
}

// Saving rewrites the whole list. If the stored text cannot be read, that write would destroy it,
// so the text is first copied to the ".unreadable" key and a new list starts with the contact just
// saved.
TEST_F(PhoneTranslationFixture, AnUnreadableSavedContactListIsKeptAsideWhenTheNextContactIsSaved) {
    auto* store = platform::store::SettingsStore::Current();
    store->SetString("PhoneTranslationContacts", "{\"contactList\":[{\"name\":");
    OpenPhone();
    Type("42");
    Click(phone, "add-contact-btn");
    auto* sheet = Live<PhoneTranslationAddContactView>();
    ASSERT_NE(sheet, nullptr);
    panel->ChangeValue(Find<TextField>(sheet, "input-contact-name"), "Mo");
    Player().StepFrame();
    Click(sheet, "btn-save");
    EXPECT_EQ(store->GetString("PhoneTranslationContacts.unreadable"), "{\"contactList\":[{\"name\":");
    auto saved = platform::text::FromJson<PhoneTranslationContacts>(store->GetString("PhoneTranslationContacts"));
    ASSERT_EQ(saved.contactList.size(), 1u);
    EXPECT_EQ(saved.contactList[0].name, "Mo");
}

// Names start at 28px and are reduced until they fit their box, down to 15px at the least. The
// test supplies the measurements itself, in the form the page would send them.
TEST_F(PhoneTranslationFixture, RegionNamesThatDoNotFitShrinkButNotBelowFifteen) {
    OpenPhone();
    Click(phone, "region-btn");
    auto* picker = Live<SelectRegionView>();
    ASSERT_NE(picker, nullptr);
    auto names = ui::Query<Label>(picker, "region-name");
    ASSERT_GE(names.size(), 5u);
    // As the page measures them: laid out 200 x 48, content 300, 1000 and 150 wide.
    PageMessage m;
    m.type = PageMessage::Type::Geometry;
    float contentWidths[] = {300, 1000, 150};
    for (int i = 0; i < 3; ++i) {
        Geometry g;
        g.layout = {0, 0, 200, 48};
        g.contentWidth = contentWidths[i];
        g.contentHeight = 48;
        g.known = true;
        // Measurements are matched to elements by id, so each must carry the id of the label it
        // describes.
        m.geometry.emplace_back(names[i]->Id(), g);
    }
    auto applied = PageInput::Apply(m);
    ASSERT_TRUE(applied) << applied.ErrorText();
    Player().StepFor(0.2);
    // At 18px the first name is about 193 wide and at 19px about 204. The second would need about
    // 5px to fit, so it stops at the minimum, where it is still about 536 wide.
    EXPECT_EQ(names[0]->GetStyle("font-size"), "18px"); // 300 * 18 / 28 fits 200; 19 does not
    EXPECT_EQ(names[1]->GetStyle("font-size"), "15px");
    // No inline size is set at all for a name that fits, which leaves the stylesheet in charge of
    // it.
    EXPECT_FALSE(names[2]->GetStyle("font-size")) << "a name that fits keeps its size";
}

// A blank search matches the contact. Names are compared without case or spaces as one joined
// text, so "reMor" matches across the end of "Claire" and the start of "Moreau".
TEST(PhoneContacts, SearchMatchesNamesInAnyCaseAndNumbersByTheirDigits) {
    bridge::ContactListResult::ContactInfo claire;
    claire.firstname = "Claire";
    claire.lastname = "Moreau";
    claire.phoneNums = {"+33 6 12 34 56 78"};
    bridge::ContactListResult::ContactInfo noNumber;
    noNumber.firstname = "Front Desk";
    struct Case {
        const bridge::ContactListResult::ContactInfo* contact;
        const char* search;
        bool matches;
    };
    // For numbers, "612 34" becomes 61234, which occurs in 33612345678. "a1" does not match
    // although the number contains a 1, because a search with letters in it is not tried as a
    // number. A contact without numbers can match by name alone.
    const Case cases[] = {
        {&claire, "", true},          {&claire, "  ", true},          {&claire, "claire", true},
        {&claire, "MOREAU", true},    {&claire, "reMor", true},       {&claire, "612 34", true},
        {&claire, "+33 6", true},     {&claire, "Claire Moreau", true}, // spaces do not count
        {&claire, "Zoe", false},      {&claire, "999", false},        {&claire, "a1", false},
        {&noNumber, "desk", true},    {&noNumber, "1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ContactMatches(*c.contact, c.search), c.matches) << "\"" << c.search << "\"";
}
