// Feed assignment to one user or many, and copy, cut and paste of users and
// feed masks, through the calls the settings views make; results checked in
// the stored configuration and in the engine's pushes.

#include <gtest/gtest.h>

#include "app/core/settings/CopyPaste.h"
#include "app/core/settings/FeedAssignment.h"
#include "model/config_test_support.h"

namespace talvo::config_test {
namespace {

// Tests feed assignment and user or feed-mask copy, cut and paste by driving FeedAssignment and
// CopyPaste, each built on a SettingsTablesContext opened over the started configuration. The
// fixture stores channels, one group and 64 feeds before each test, and startWith adds the users,
// starts the configuration and reopens the context, so it must run before any FeedAssignment or
// CopyPaste is made. The feeds helper turns one-based feed numbers into a 64-bit mask with feed n
// at bit n-1, so feeds({1, 3}) is 0b101, which is 5. Each outcome is checked three ways: in
// config(), in the store read back by reloaded(), and in what engine_ was pushed.
std::uint64_t feeds(std::initializer_list<int> numbers) {
  std::uint64_t mask = 0;
  for (int n : numbers) mask |= std::uint64_t{1} << (n - 1);
  return mask;
}

class FeedsAndCopyPaste : public ConfigFixture {
 protected:
  // Six channels, one group over all of them and feeds 1 to 64 are stored ahead of every test;
  // users are left to startWith so each test picks its own list.
  void SetUp() override {
    ConfigFixture::SetUp();
    storeChannels(numberedChannels(6));
    storeGroups({makeGroup(0, "Crew", numberedChannels(6))});
    std::vector<ZRKConfiguredPF> pfs;
    for (int n = 1; n <= 64; ++n) pfs.push_back(makeFeed(n));
    storeFeeds(pfs);
  }
  void startWith(std::vector<ZRKConfiguredUser> users) {
    // The tables belong to the configuration they were opened on.
    context_.reset();
    storeUsers(users);
    // start() has to follow storeUsers so the configuration reads these users, and the context is
    // made only afterwards, on that configuration.
    start();
    context_ = std::make_unique<SettingsTablesContext>(config());
  }
  // User names in the configuration's current list order, which the paste and cut tests compare
  // with the order they expect.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& u : config().configuredUsers()) out.push_back(u.userName());
    return out;
  }

  std::unique_ptr<SettingsTablesContext> context_;
};

TEST_F(FeedsAndCopyPaste, OneUsersFeedToggledAndSavedAtOnce) {
  ZRKConfiguredUser ann = makeUser("ann", 0);
  ann.setAllowedProgramFeeds(feeds({1, 3}));
  startWith({ann});
  FeedAssignment assignment(*context_);
  // For a single user the lit mask is just that user's own feed mask.
  EXPECT_EQ(assignment.selectionChanged({0}), feeds({1, 3}));

  std::uint64_t lit = 0;
  // The pressed feed is given as a zero-based index: index 2 is feed 3 (bit 2), so 0b101 becomes
  // 0b001. One user needs no confirmation, and lit receives the new mask.
  const CommandResult result = assignment.press(2, {0}, false, &lit);
  ASSERT_TRUE(result.applied());
  EXPECT_EQ(lit, feeds({1}));
  // A single push and the reloaded store show that the change is saved the moment it is pressed.
  EXPECT_EQ(engine_.pushes(), 1);
  EXPECT_EQ(engine_.users[0].allowedProgramFeeds(), feeds({1}));
  const auto again = reloaded();
  EXPECT_EQ(again->user(0)->allowedProgramFeeds(), feeds({1}));
  // The string form lists one-based feed numbers, separated by commas when there are several.
  EXPECT_EQ(again->user(0)->allowedProgramFeedsString(), "1");
}

TEST_F(FeedsAndCopyPaste, SeveralUsersAreAskedOncePerSelection) {
  ZRKConfiguredUser ann = makeUser("ann", 0), bob = makeUser("bob", 1);
  ann.setAllowedProgramFeeds(feeds({1, 2}));
  bob.setAllowedProgramFeeds(feeds({2, 3}));
  startWith({ann, bob});
  FeedAssignment assignment(*context_);
  // With several users the lit mask is what they share: {1,2} & {2,3} = {2}.
  EXPECT_EQ(assignment.selectionChanged({0, 1}), feeds({2}));

  // "NO": nothing changes, and the next press asks again.
  const CommandResult question = assignment.press(4, {0, 1}, false);
  ASSERT_EQ(question.status, CommandStatus::needsConfirmation);
  EXPECT_EQ(question.title, "Multiple Users Have Been Selected");
  EXPECT_EQ(engine_.pushes(), 0);
  // Declining leaves the selection unconfirmed, so the same press asks again.
  EXPECT_EQ(assignment.press(4, {0, 1}, false).status, CommandStatus::needsConfirmation);

  // "YES": both end with the common feeds and the pressed one.
  ASSERT_TRUE(assignment.press(4, {0, 1}, true).applied());
  // After YES, index 4 (feed 5) is added to the shared {2}, so both end at {2,5}; ann loses feed 1
  // and bob loses feed 3.
  EXPECT_EQ(config().user(0)->allowedProgramFeeds(), feeds({2, 5}));
  EXPECT_EQ(config().user(1)->allowedProgramFeeds(), feeds({2, 5}));
  EXPECT_EQ(engine_.pushes(), 1) << "saved once for both";

  // The next press of this selection does not ask.
  ASSERT_TRUE(assignment.press(5, {0, 1}, false).applied());
  // Index 5 (feed 6) is applied without a question, because the confirmation holds until
  // selectionChanged is called.
  EXPECT_EQ(reloaded()->user(1)->allowedProgramFeeds(), feeds({2, 5, 6}));

  // A new selection asks again.
  assignment.selectionChanged({0, 1});
  // Calling selectionChanged again, even with the same users, clears the earlier confirmation.
  EXPECT_EQ(assignment.press(7, {0, 1}, false).status, CommandStatus::needsConfirmation);

  // An empty selection is refused outright rather than asking.
  const CommandResult none = assignment.press(0, {}, false);
  EXPECT_EQ(none.status, CommandStatus::refused);
  EXPECT_EQ(none.title, "Program Feed Selection Error");
}

TEST_F(FeedsAndCopyPaste, PastedUsersGetNumberedNamesOfTheirOwn) {
  struct Case {
    std::vector<std::string> others;  // users besides "Cam"
    std::vector<std::string> pasted;  // names of three pastes in a row
  };
  const std::vector<Case> cases = {
      {{}, {"Cam1", "Cam2", "Cam3"}},
      {{"Cam7"}, {"Cam8", "Cam9", "Cam10"}},
      // "Camera" reads as 0 and a lower-case prefix does not count, but no
      // pasted name may equal another in any letter case.
      {{"Camera", "cam5"}, {"Cam1", "Cam2", "Cam3"}},
      {{"cam1", "CAM2"}, {"Cam3", "Cam4", "Cam5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.others));
    // Cam is given state a paste must drop (enabled, mic gain, push token, device type) alongside
    // a feed mask it must keep.
    ZRKConfiguredUser cam = makeUser("Cam", 0);
    cam.setEnabled(true);
    cam.setMicGainString("+4 db");
    cam.setPushNotificationToken("token-of-cams-phone");
    cam.setDeviceType(2);
    cam.setUserLocale("fr");
    cam.setAllowedProgramFeeds(feeds({4}));
    std::vector<ZRKConfiguredUser> users{cam};
    // The other users take identifiers from 1 upward, so Cam keeps identifier 0.
    for (std::size_t i = 0; i < c.others.size(); ++i) users.push_back(makeUser(c.others[i], static_cast<int>(i) + 1));
    startWith(users);
    CopyPaste clipboard(*context_);
    // Nothing can be pasted until something has been copied.
    ASSERT_FALSE(clipboard.canPaste(SettingsView::users));
    ASSERT_TRUE(clipboard.copy(SettingsView::users, {0}));
    ASSERT_TRUE(clipboard.canPaste(SettingsView::users));

    std::vector<int> ids;
    for (const std::string& expected : c.pasted) {
      // With no selection, each paste is appended after the last user.
      const CommandResult result = clipboard.paste(SettingsView::users, {});
      ASSERT_TRUE(result.applied()) << result.title << ": " << result.text;
      const ZRKConfiguredUser* user = config().user(result.identifier);
      ASSERT_NE(user, nullptr);
      EXPECT_EQ(user->userName(), expected);
      EXPECT_FALSE(user->enabled());
      // The pasted user keeps the copied password, display name and feed mask, but comes out
      // disabled, with the gain reset and the device type cleared.
      EXPECT_EQ(user->micGainString(), "0 db");
      EXPECT_EQ(user->password(), "secret");
      EXPECT_EQ(user->displayName(), "Cam display");
      EXPECT_EQ(user->allowedProgramFeeds(), feeds({4}));
      EXPECT_EQ(user->pushNotificationToken(), "") << "a paste never takes the copied user's push token";
      EXPECT_EQ(user->deviceType(), 0);
      ids.push_back(result.identifier);
    }
    // After sorting, std::unique returns end() only if no two identifiers are equal.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "each paste has its own identifier";
    // What the next start reads and what the engine was handed.
    EXPECT_EQ(reloaded()->configuredUsers().size(), users.size() + 3);
    // The engine's last user is the third paste, and it carries no token either.
    EXPECT_EQ(engine_.users.back().pushNotificationToken(), "");
  }
}

TEST_F(FeedsAndCopyPaste, TheInsertBehindPasteRefusesANameTakenInAnyCaseAndTakesNoPushToken) {
  startWith({makeUser("ann", 0), makeUser("Bob", 1)});
  const std::string before = storeText();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ANN", "Duplicate User Name"}, {"bob", "Duplicate User Name"}, {"x", "Invalid Entry"}};
  for (const auto& [name, title] : cases) {
    // insertUser is the call underneath paste. A name equal to another in any letter case is
    // refused, and so is "x".
    const CommandResult result = config().insertUser(makeUser(name, -1), 0);
    EXPECT_EQ(result.status, CommandStatus::refused) << name;
    EXPECT_EQ(result.title, title) << name;
  }
  EXPECT_EQ(config().configuredUsers().size(), 2u);
  EXPECT_EQ(engine_.pushes(), 0);
  // A refusal neither saves nor pushes.
  EXPECT_EQ(storeText(), before);

  ZRKConfiguredUser phone = makeUser("phone", 7);
  phone.setEnabled(true);
  phone.setPushNotificationToken("token");
  // Inserting at position 1 places phone between ann and Bob, as the names check shows.
  const CommandResult added = config().insertUser(phone, 1);
  ASSERT_TRUE(added.applied());
  EXPECT_EQ(added.identifier, 2) << "the lowest free identifier, not the copy's own";
  EXPECT_EQ(names(), (std::vector<std::string>{"ann", "phone", "Bob"}));
  EXPECT_FALSE(config().user(2)->enabled());
  EXPECT_EQ(config().user(2)->pushNotificationToken(), "");
  EXPECT_EQ(engine_.pushes(), 1);
}

// The pasted user takes the copied user's memberships of every group: those
// of the group shown and those of the others, which no default restores.
TEST_F(FeedsAndCopyPaste, APastedUserKeepsTheCopiedUsersGroupMemberships) {
  const auto channels = numberedChannels(6);
  storeGroups({makeGroup(0, "Crew", channels), makeGroup(1, "Stage", {channels[5], channels[0]})});
  ZRKConfiguredUser cam = makeUser("Cam", 0);
  // Each membership is tied to a group by its identifier, with talk and listen set per channel
  // index inside that group.
  ZRKConfiguredUserGroup crew(0), stage(1);
  crew.setChannelTalk(2, true);
  crew.setChannelListen(2, true);
  stage.setChannelTalk(0, true);
  stage.setChannelListen(0, true);
  stage.setChannelListen(1, true);
  cam.setGroups({crew, stage});
  startWith({cam, makeUser("dee", 1)});
  // The memberships are read back after start, so the comparison uses what the configuration
  // actually holds.
  const std::vector<ZRKConfiguredUserGroup> copied = config().user(0)->groups();
  ASSERT_EQ(copied, (std::vector<ZRKConfiguredUserGroup>{crew, stage}));
  CopyPaste clipboard(*context_);
  ASSERT_TRUE(clipboard.copy(SettingsView::users, {0}));
  // Two pastes, one appended and one after dee, each get a new user with the same memberships.
  for (const std::vector<int>& selection : {std::vector<int>{}, std::vector<int>{1}}) {
    SCOPED_TRACE(selection.empty() ? "at the end" : "after dee");
    const CommandResult result = clipboard.paste(SettingsView::users, selection);
    ASSERT_TRUE(result.applied()) << result.title;
    EXPECT_EQ(config().user(result.identifier)->groups(), copied);
    EXPECT_EQ(reloaded()->user(result.identifier)->groups(), copied) << "as stored";
    // The pushed user is looked up by identifier, because its position in the list depends on
    // where it was pasted.
    const auto pushed = std::find_if(engine_.users.begin(), engine_.users.end(),
                                     [&](const ZRKConfiguredUser& u) { return u.userID() == result.identifier; });
    ASSERT_NE(pushed, engine_.users.end());
    EXPECT_EQ(pushed->groups(), copied) << "as the engine has it";
  }
}

TEST_F(FeedsAndCopyPaste, PasteGoesAfterTheSelectedRow) {
  startWith({makeUser("ann", 0), makeUser("bob", 1), makeUser("cid", 2), makeUser("dee", 3)});
  CopyPaste clipboard(*context_);
  ASSERT_TRUE(clipboard.copy(SettingsView::users, {3}));
  // Copying dee (id 3) and pasting after cid (id 2) puts dee1 just before dee.
  ASSERT_TRUE(clipboard.paste(SettingsView::users, {2}).applied());
  EXPECT_EQ(names(), (std::vector<std::string>{"ann", "bob", "cid", "dee1", "dee"}));
  // The second paste becomes dee2 because dee1 is already taken.
  ASSERT_TRUE(clipboard.paste(SettingsView::users, {}).applied());
  EXPECT_EQ(names().back(), "dee2");
  // Copying in another view does nothing.
  EXPECT_FALSE(clipboard.copy(SettingsView::other, {0}));
  EXPECT_EQ(clipboard.paste(SettingsView::other, {0}).status, CommandStatus::ignored);
}

TEST_F(FeedsAndCopyPaste, CutAsksThenDeletesTheUsersItAskedAbout) {
  std::vector<ZRKConfiguredUser> users{makeUser("ann", 0), makeUser("bob", 1), makeUser("cid", 2)};
  users[0].setEnabled(true);
  startWith(users);
  CopyPaste clipboard(*context_);
  // Without confirmation, cut only asks, naming the selected users in the question text.
  const CommandResult question = clipboard.cut(SettingsView::users, {1, 2}, false);
  ASSERT_EQ(question.status, CommandStatus::needsConfirmation);
  EXPECT_EQ(question.text, "Delete the selected users 'bob, cid'?\n\nA cut user is not kept for pasting.");
  EXPECT_EQ(config().configuredUsers().size(), 3u) << "nothing deleted before the answer";
  EXPECT_EQ(engine_.pushes(), 0);

  // The rows change while the question is open; the answer still names bob and cid.
  ASSERT_TRUE(config().reorderRows(RecordTable::users, {2, 1, 0}).applied());
  ASSERT_TRUE(clipboard.cut(SettingsView::users, {1, 2}, true).applied());
  EXPECT_EQ(names(), (std::vector<std::string>{"ann"}));
  EXPECT_EQ(reloaded()->configuredUsers().size(), 1u);

  // An enabled user is refused by the deletion rules.
  EXPECT_EQ(clipboard.cut(SettingsView::users, {0}, true).title, "Remove User Error");
  // Cut does nothing in the feeds view.
  EXPECT_EQ(clipboard.cut(SettingsView::feeds, {0}, true).status, CommandStatus::ignored);
}

TEST_F(FeedsAndCopyPaste, AFeedMaskIsCopiedFromOneUserOntoSeveral) {
  ZRKConfiguredUser ann = makeUser("ann", 0);
  ann.setAllowedProgramFeeds(feeds({2, 9}));
  startWith({ann, makeUser("bob", 1), makeUser("cid", 2), makeUser("dee", 3)});
  CopyPaste clipboard(*context_);
  // Feed masks can only be copied from exactly one user.
  EXPECT_FALSE(clipboard.copy(SettingsView::feeds, {0, 1})) << "only one user's feeds are copied";
  // Pasting before anything is copied is ignored.
  EXPECT_EQ(clipboard.paste(SettingsView::feeds, {1}).status, CommandStatus::ignored);
  ASSERT_TRUE(clipboard.copy(SettingsView::feeds, {0}));
  // A copied mask with no target users is ignored as well.
  EXPECT_EQ(clipboard.paste(SettingsView::feeds, {}).status, CommandStatus::ignored);

  std::uint64_t lit = 0;
  // The mask replaces the feeds of all three users in a single save and push, and lit reports the
  // pasted mask.
  ASSERT_TRUE(clipboard.paste(SettingsView::feeds, {1, 2, 3}, &lit).applied());
  EXPECT_EQ(lit, feeds({2, 9}));
  EXPECT_EQ(engine_.pushes(), 1);
  const auto again = reloaded();
  for (int id : {1, 2, 3}) {
    EXPECT_EQ(again->user(id)->allowedProgramFeeds(), feeds({2, 9})) << id;
    EXPECT_EQ(again->user(id)->allowedProgramFeedsString(), "2,9") << id;
  }
}

}  // namespace
}  // namespace talvo::config_test
