// General settings, device and interface choice, and options, driven through
// the same calls the settings window's views make: what is stored, whether
// it was saved, and what the engine was told.

#include <gtest/gtest.h>

#include "app/core/settings/DeviceSelection.h"
#include "app/core/settings/GeneralSettings.h"
#include "app/core/settings/OptionsSettings.h"
#include "settings_window_test_support.h"

namespace talvo::settings_test {
namespace {

// Only an optional minus sign followed by decimal digits parses. A blank, a plus sign, a hex
// prefix, a decimal point or a value too large for int64 makes the parse fail.
TEST(SettingsIntegerParsing, TakesWholeDecimalNumbersOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {{"0", true, 0},     {"20101", true, 20101},
                        {"-3", true, -3},   {"", false, 0},
                        {"12ab", false, 0}, {" 5", false, 0},
                        {"5 ", false, 0},   {"+5", false, 0},
                        {"0x10", false, 0}, {"99999999999999999999", false, 0},
                        {"1.5", false, 0}};
  for (const Case& c : cases) {
    // A sentinel, so that a success which writes nothing would be caught.
    std::int64_t value = -99;
    EXPECT_EQ(parseSettingsInteger(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// Fixture whose preference values are set before startDefault, so they form the stored starting
// state. Tally type 1 and GPIO type 0 show as indexes 2 and 1, and GPIO port 502 shows as "502".
class GeneralSettingsTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    preference_.udpPort = 20200;
    preference_.tallyType = 1;
    preference_.tallyIPAddress = "10.0.0.5";
    preference_.gpioType = 0;
    preference_.gpioIPAddress = "10.0.0.6";
    preference_.gpioPort = 502;
    startDefault();
    general_ = std::make_unique<GeneralSettings>(*context_);
  }
  std::unique_ptr<GeneralSettings> general_;
};

TEST_F(GeneralSettingsTest, UdpPortIsParsedStrictlyAndLimitedToValidPorts) {
  struct Case {
    const char* text;
    int storedPort;     // what the record holds afterwards
    bool saved;         // pushed and written
    const char* alert;  // "" for none
  };
  // Cases run in order on one fixture, so each row starts from the previous row's port. "20300"
  // entered twice saves once. Empty and "0" both give 20101 and save even when that value is
  // already stored. Blanks around a number are dropped. Numbers above 65535, negatives, trailing
  // letters and overflow raise the alert and keep port 1 from the " 1 " row.
  const Case cases[] = {
      {"20300", 20300, true, ""},
      {"20300", 20300, false, ""},  // unchanged: nothing happens
      {"", 20101, true, ""},
      {"0", 20101, true, ""},  // saved and handed over again even though unchanged
      {"65535", 65535, true, ""},
      {" 1 ", 1, true, ""},
      {"65536", 1, false, "Incorrect Port Number Format"},
      {"-5", 1, false, "Incorrect Port Number Format"},
      {"12ab", 1, false, "Incorrect Port Number Format"},
      {"99999999999", 1, false, "Incorrect Port Number Format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared per row, so the counts and the alert belong to this entry only.
    engine_.clear();
    alerts_.shown.clear();
    general_->udpPortNumberChanged(c.text);
    EXPECT_EQ(config().userPreference().udpPort, c.storedPort);
    EXPECT_EQ(engine_.pushes(), c.saved ? 1 : 0);
    if (c.saved) {
      // A save hands the engine exactly the stored port, once, besides writing it to the store.
      ASSERT_EQ(engine_.ports.size(), 1u);
      EXPECT_EQ(engine_.ports[0], c.storedPort);
      EXPECT_EQ(storedPreference().udpPort, c.storedPort);
    } else {
      EXPECT_TRUE(engine_.ports.empty());
    }
    EXPECT_EQ(alerts_.lastTitle(), c.alert);
    // The field is refilled from the record, so after a refused entry it shows the port that was
    // kept.
    EXPECT_EQ(general_->controls().udpPort, std::to_string(c.storedPort));
  }
}

TEST_F(GeneralSettingsTest, ServerNameChangesOnlyForADifferentName) {
  // A new name is stored, handed to the engine, and marks the monitor dirty once.
  EXPECT_TRUE(general_->serverNameChanged("Studio A"));
  EXPECT_EQ(engine_.serverName, "Studio A");
  EXPECT_EQ(monitor_.dirty, 1);
  EXPECT_EQ(storedPreference().serverName, "Studio A");
  EXPECT_TRUE(storeChanged());
  engine_.clear();
  // Names compare without regard to case, so "STUDIO a" counts as the same name. It is refused,
  // nothing is pushed or stored, and the original casing stays.
  EXPECT_FALSE(general_->serverNameChanged("STUDIO a"));
  EXPECT_EQ(engine_.pushes(), 0);
  EXPECT_EQ(config().userPreference().serverName, "Studio A");
  EXPECT_FALSE(storeChanged());
}

TEST_F(GeneralSettingsTest, TallyAndGPIOFieldsAreCheckedThenAppliedOnce) {
  struct Case {
    int tallyType;
    TallyGPIOField field;
    const char* text;
    bool accepted;
    const char* shown;
    const char* alert;
    const char* engineCall;  // "" when the engine is not told
  };
  // Address rules follow the tally type set on each row. Type 1 takes IPv4 or IPv6 text but no
  // host name; type 6 takes a host followed by a colon and refuses a bare IP. Tally ports must lie
  // in 1..65535 after trimming, and a blank is accepted and shown empty. GPIO ports out of range,
  // such as 70000 or 0, are accepted and fall back to 9800, shown empty. Every accepted value is
  // handed over again even when unchanged.
  const Case cases[] = {
      {1, TallyGPIOField::tallyIPAddress, "192.168.1.20", true, "192.168.1.20", "", "newTallyIPAddress"},
      // The same value again is handed over again.
      {1, TallyGPIOField::tallyIPAddress, "192.168.1.20", true, "192.168.1.20", "", "newTallyIPAddress"},
      {1, TallyGPIOField::tallyIPAddress, "fe80::1", true, "fe80::1", "", "newTallyIPAddress"},
      {1, TallyGPIOField::tallyIPAddress, "switcher.local", false, "switcher.local", "Incorrect IP Address Format", ""},
      {1, TallyGPIOField::tallyIPAddress, "", true, "", "", "newTallyIPAddress"},
      {6, TallyGPIOField::tallyIPAddress, "host.example:42", true, "host.example:42", "", "newTallyIPAddress"},
      {6, TallyGPIOField::tallyIPAddress, "10.0.0.9", false, "10.0.0.9", "Incorrect Sony URL Format", ""},
      {5, TallyGPIOField::tallyPort, "65535", true, "65535", "", "newTallyIPAddress"},
      {5, TallyGPIOField::tallyPort, "65536", false, "65536", "Incorrect Port Number Format", ""},
      {5, TallyGPIOField::tallyPort, "0", false, "0", "Incorrect Port Number Format", ""},
      {5, TallyGPIOField::tallyPort, "80x", false, "80x", "Incorrect Port Number Format", ""},
      // Blanks around the number are dropped, as in the UDP port field.
      {5, TallyGPIOField::tallyPort, " 4000", true, "4000", "", "newTallyIPAddress"},
      {5, TallyGPIOField::tallyPort, "4001\t ", true, "4001", "", "newTallyIPAddress"},
      {5, TallyGPIOField::tallyPort, " 80x ", false, " 80x ", "Incorrect Port Number Format", ""},
      {5, TallyGPIOField::tallyPort, "  ", true, "", "", "newTallyIPAddress"},
      {5, TallyGPIOField::tallyPort, "", true, "", "", "newTallyIPAddress"},
      {1, TallyGPIOField::gpioIPAddress, "10.1.1.1", true, "10.1.1.1", "", "newGPIOIPAddress"},
      {1, TallyGPIOField::gpioIPAddress, "10.1.1", false, "10.1.1", "Incorrect IP Address Format", ""},
      {1, TallyGPIOField::gpioPort, "1025", true, "1025", "", "newGPIOIPAddress"},
      {1, TallyGPIOField::gpioPort, "9801 ", true, "9801", "", "newGPIOIPAddress"},
      {1, TallyGPIOField::gpioPort, "\t1026", true, "1026", "", "newGPIOIPAddress"},
      {1, TallyGPIOField::gpioPort, "70000", true, "", "", "newGPIOIPAddress"},  // falls back to 9800
      {1, TallyGPIOField::gpioPort, "0", true, "", "", "newGPIOIPAddress"},      // 9800 again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " with tally type " + std::to_string(c.tallyType));
    // The type is set directly on the record, without a save, before the snapshot is taken.
    config().userPreference().tallyType = c.tallyType;
    const ZRKUserPreference before = config().userPreference();
    engine_.clear();
    alerts_.shown.clear();
    storeChanged();
    // validateField raises the alert, stores and tells the engine by itself. The returned
    // FieldCheck carries only the acceptance and the text to show in the field.
    const FieldCheck check = general_->validateField(c.field, c.text);
    EXPECT_EQ(check.accepted, c.accepted);
    EXPECT_EQ(check.shownText, c.shown);
    EXPECT_EQ(alerts_.lastTitle(), c.alert);
    // An empty engineCall marks a refused row: no engine call, and both the record and the store
    // stay unchanged.
    if (*c.engineCall == 0) {
      EXPECT_TRUE(engine_.calls.empty());
      EXPECT_EQ(config().userPreference(), before);
      EXPECT_FALSE(storeChanged());
    } else {
      ASSERT_FALSE(engine_.calls.empty());
      // The first call belongs to the field's family, tally or GPIO, and one push for the save
      // follows.
      EXPECT_EQ(engine_.calls.front(), c.engineCall);
      EXPECT_EQ(engine_.pushes(), 1);
      EXPECT_EQ(storedPreference(), config().userPreference());
    }
  }
  // The last tally port row was blank and the last GPIO row was "0", so both ports hold their
  // defaults.
  EXPECT_EQ(config().userPreference().tallyPort, 20110);
  EXPECT_EQ(config().userPreference().gpioPort, 9800);
}

TEST_F(GeneralSettingsTest, DefaultPortsShowAsEmptyFields) {
  // GPIO port 502 from setup shows as stored.
  EXPECT_EQ(general_->controls().gpioPort, "502");
  // Entering the default ports makes both fields show empty.
  general_->validateField(TallyGPIOField::tallyPort, "20110");
  general_->validateField(TallyGPIOField::gpioPort, "9800");
  EXPECT_EQ(general_->controls().tallyPort, "");
  EXPECT_EQ(general_->controls().gpioPort, "");
  // A type shows as index type + 1: tally type 1 at index 2, GPIO type 0 at index 1.
  EXPECT_EQ(general_->controls().tallyTypeIndex, 2);
  EXPECT_EQ(general_->controls().gpioTypeIndex, 1);
}

TEST_F(GeneralSettingsTest, ChangingTheTallyTypeKeepsTheAddressAndChecksItsNextEdit) {
  struct Case {
    int fromType;
    const char* address;
    int toIndex;
  };
  // Each row sets the type and address first. Index 7 is tally type 6, whose field takes the
  // host-and-colon form.
  const Case cases[] = {
      {1, "10.0.0.5", 3},    // IP source to IP source
      {1, "10.0.0.5", 7},    // IP to Sony: kept, though the Sony source cannot use it
      {6, "host:event", 2},  // Sony to IP: kept as well
      {6, "host:event", 6},  // to TSL: the address is unused
      {1, "10.0.0.5", 0},    // to off
      {2, "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " to index " + std::to_string(c.toIndex));
    config().userPreference().tallyType = c.fromType;
    config().userPreference().tallyIPAddress = c.address;
    engine_.clear();
    alerts_.shown.clear();
    // Choosing a type stores index - 1 and keeps the address whatever the new type is, with no
    // alert.
    EXPECT_TRUE(general_->tallyTypeChosen(c.toIndex));
    EXPECT_EQ(config().userPreference().tallyType, c.toIndex - 1);
    EXPECT_EQ(config().userPreference().tallyIPAddress, c.address);
    EXPECT_TRUE(alerts_.shown.empty());
    // The engine hears the new type, before the save's push.
    ASSERT_GE(engine_.calls.size(), 2u);
    EXPECT_EQ(engine_.calls[0], "newTallyIPAddress");
    EXPECT_EQ(engine_.calls[1], "newServerName");
    // Both the new type and the kept address reach the store.
    EXPECT_EQ(storedPreference().tallyIPAddress, c.address);
    EXPECT_EQ(storedPreference().tallyType, c.toIndex - 1);
  }

  // Only the field's check follows the type: the kept IP address, left
  // again under the Sony source, is refused there and stays stored.
  config().userPreference().tallyType = 1;
  config().userPreference().tallyIPAddress = "10.0.0.5";
  // Index 7 makes tally type 6 current.
  ASSERT_TRUE(general_->tallyTypeChosen(7));
  alerts_.shown.clear();
  engine_.clear();
  // The same address now fails the type 6 check: the alert shows, the engine is not called, and
  // the stored value stays.
  const FieldCheck check = general_->validateField(TallyGPIOField::tallyIPAddress, "10.0.0.5");
  EXPECT_FALSE(check.accepted);
  EXPECT_EQ(alerts_.lastTitle(), "Incorrect Sony URL Format");
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_EQ(storedPreference().tallyIPAddress, "10.0.0.5");
}

TEST_F(GeneralSettingsTest, ChoosingTheSameTypeOrAnUnknownIndexChangesNothing) {
  // Indexes 8 and -1 fall outside the tally list, and 3 falls outside the GPIO list. None of these
  // choices, nor re-choosing the current type, changes anything.
  engine_.clear();
  EXPECT_FALSE(general_->tallyTypeChosen(2));  // type 1 already
  EXPECT_FALSE(general_->tallyTypeChosen(8));
  EXPECT_FALSE(general_->tallyTypeChosen(-1));
  EXPECT_FALSE(general_->gpioTypeChosen(1));  // type 0 already
  EXPECT_FALSE(general_->gpioTypeChosen(3));
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_FALSE(storeChanged());
  // GPIO index 2 stores type 1 and tells the engine newGPIOIPAddress first.
  EXPECT_TRUE(general_->gpioTypeChosen(2));
  EXPECT_EQ(engine_.calls.front(), "newGPIOIPAddress");
  EXPECT_EQ(storedPreference().gpioType, 1);
}

TEST_F(GeneralSettingsTest, SampleRateRemembersA44kChoice) {
  // The rate in use chosen again is stored and handed over again.
  storeChanged();
  // Among the calls, newServerName marks the save's push.
  EXPECT_TRUE(general_->sampleRateChosen("48 kHz"));
  EXPECT_EQ(engine_.sampleRates, (std::vector<std::int32_t>{48000}));
  EXPECT_TRUE(engine_.called("newServerName")) << "saved with a push";
  EXPECT_EQ(storedPreference().sampleRateString, "48 kHz");
  engine_.clear();
  // Choosing 44.1 kHz sets hasForced44 to 1. Going back to 48 kHz keeps it at 1, both in the
  // record and in the store.
  EXPECT_TRUE(general_->sampleRateChosen("44.1 kHz"));
  EXPECT_EQ(config().userPreference().sampleRateInt, 44100);
  EXPECT_EQ(config().userPreference().hasForced44, 1);
  EXPECT_TRUE(general_->sampleRateChosen("48 kHz"));
  EXPECT_EQ(config().userPreference().sampleRateInt, 48000);
  EXPECT_EQ(config().userPreference().hasForced44, 1);
  // The engine received each rate in turn.
  EXPECT_EQ(engine_.sampleRates, (std::vector<std::int32_t>{44100, 48000}));
  EXPECT_EQ(storedPreference().hasForced44, 1);
  EXPECT_EQ(storedPreference().sampleRateString, "48 kHz");
}

// ---- Devices and interfaces ----

class DeviceSelectionTest : public SettingsFixture {
 protected:
  // Fake device lists: Mic Box has 4 inputs and Line In 2; Speakers has 2 outputs and Monitor 8
  // has 8.
  void SetUp() override {
    SettingsFixture::SetUp();
    devices_.inputs = {"Mic Box", "Line In"};
    devices_.inputChannels = {{"Mic Box", 4}, {"Line In", 2}};
    devices_.outputs = {"Speakers", "Monitor 8"};
    devices_.outputChannels = {{"Speakers", 2}, {"Monitor 8", 8}};
  }
  // Called after a test has set preference_, because startDefault starts from it. The observer
  // counts list rebuilds.
  void startSelection() {
    startDefault();
    selection_ = std::make_unique<DeviceSelection>(*context_, devices_);
    selection_->setListsChangedObserver([this] { ++listsChanged_; });
  }
  FakeDevices devices_;
  std::unique_ptr<DeviceSelection> selection_;
  int listsChanged_ = 0;
};

TEST_F(DeviceSelectionTest, StoredDevicesThatAreListedAreKeptWithoutASave) {
  // Both stored devices are listed, each second in its list, so index 1 is selected in each.
  preference_.audioInputDevice = "Line In";
  preference_.audioOutputDevice = "Monitor 8";
  preference_.programFeed = 2;
  preference_.channelOutput = {1, 2, 3, 4, 5, 6};
  startSelection();
  // When the stored devices are found, loading stores nothing and pushes nothing.
  selection_->loadDefaultAudioInputDevices(DeviceSelection::Load::restore);
  selection_->loadDefaultAudioOutputDevices(DeviceSelection::Load::restore);
  EXPECT_FALSE(storeChanged());
  EXPECT_EQ(engine_.pushes(), 0);
  EXPECT_EQ(selection_->selectedInputDevice(), 1);
  EXPECT_EQ(selection_->selectedOutputDevice(), 1);
  // Line In's two inputs give "N/A", "1", "2". The feed list puts "OFF" in place of "N/A" and
  // keeps feed 2.
  EXPECT_EQ(selection_->inputArray(), (std::vector<std::string>{"N/A", "1", "2"}));
  EXPECT_EQ(selection_->programFeedItems(), (std::vector<std::string>{"OFF", "1", "2"}));
  EXPECT_EQ(selection_->selectedProgramFeed(), 2);
  // "N/A" plus Monitor 8's eight outputs, nine items in all.
  EXPECT_EQ(selection_->outputArray().size(), 9u);
  EXPECT_EQ(config().userPreference().channelOutput, (std::array<int, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(selection_->changeFromUser());
}

// A gone device is replaced by the first one listed. After a restore the
// replacement is saved and pushed at once; at the session start the lists
// are only filled, and the store keeps the user's devices until an edit.
TEST_F(DeviceSelectionTest, GoneDevicesAreReplacedByTheFirstAndSavedOnlyAfterARestore) {
  struct Case {
    const char* name;
    DeviceSelection::Load load;
    bool saves;
  };
  // Both modes use the same setup; only the saving differs.
  for (const Case c : {Case{"after a restore", DeviceSelection::Load::restore, true},
                       Case{"at the session start", DeviceSelection::Load::sessionStart, false}}) {
    SCOPED_TRACE(c.name);
    preference_.audioInputDevice = "Old Interface";
    preference_.audioOutputDevice = "Old Speakers";
    preference_.programFeed = 9;  // above the new device's inputs
    // Writes the old names to the store and synchronizes, so the store holds what startSelection
    // will read.
    storePreference(preference_);
    ASSERT_TRUE(store_->synchronize());  // as an earlier run left the file
    startSelection();
    engine_.clear();
    selection_->loadDefaultAudioInputDevices(c.load);
    selection_->loadDefaultAudioOutputDevices(c.load);
    // Both missing devices give way to the first one listed. Feed 9, beyond Mic Box's 4 inputs,
    // falls back to 0.
    EXPECT_EQ(config().userPreference().audioInputDevice, "Mic Box");
    EXPECT_EQ(config().userPreference().audioOutputDevice, "Speakers");
    EXPECT_EQ(config().userPreference().programFeed, 0);
    EXPECT_EQ(selection_->selectedInputDevice(), 0);
    EXPECT_EQ(selection_->selectedOutputDevice(), 0);
    // Only the restore load saves and pushes. At session start the store keeps the old names and
    // feed 9.
    EXPECT_EQ(storeChanged(), c.saves);
    EXPECT_EQ(engine_.pushes() > 0, c.saves);
    const ZRKUserPreference stored = storedPreference();
    EXPECT_EQ(stored.audioInputDevice, c.saves ? "Mic Box" : "Old Interface");
    EXPECT_EQ(stored.audioOutputDevice, c.saves ? "Speakers" : "Old Speakers");
    EXPECT_EQ(stored.programFeed, c.saves ? 0 : 9);

    // The next edit stores what the lists show.
    ASSERT_TRUE(selection_->programFeedChosen(2));
    EXPECT_EQ(storedPreference().audioInputDevice, "Mic Box");
    EXPECT_EQ(storedPreference().audioOutputDevice, "Speakers");
    EXPECT_EQ(storedPreference().programFeed, 2);
  }
}

TEST_F(DeviceSelectionTest, WithoutInputDevicesTheListSaysSoAndNothingCanBeChosen) {
  // No input devices at all.
  devices_.inputs.clear();
  preference_.audioInputDevice = "Mic Box";
  startSelection();
  selection_->loadDefaultAudioInputDevices(DeviceSelection::Load::restore);
  selection_->loadDefaultAudioOutputDevices(DeviceSelection::Load::restore);
  // The device list holds only the placeholder item, and the restore load stores an empty input
  // device name.
  EXPECT_EQ(selection_->inputDeviceItems(), (std::vector<std::string>{DeviceSelection::kNoInputDevices}));
  EXPECT_EQ(storedPreference().audioInputDevice, "");
  engine_.clear();
  // Both the placeholder and any feed input are refused, with no engine call.
  EXPECT_FALSE(selection_->inputDeviceChosen(DeviceSelection::kNoInputDevices));
  EXPECT_FALSE(selection_->programFeedChosen(1));
  EXPECT_TRUE(engine_.calls.empty());
}

TEST_F(DeviceSelectionTest, ChoosingTheDeviceInUseAgainStartsItsNumbersAfresh) {
  preference_.audioInputDevice = "Mic Box";
  preference_.audioOutputDevice = "Monitor 8";
  preference_.programFeed = 3;
  preference_.channelInput = {1, 2, 3, 4, 0, 0};
  preference_.channelOutput = {1, 2, 3, 4, 5, 6};
  startSelection();
  selection_->loadDefaultAudioInputDevices(DeviceSelection::Load::restore);
  selection_->loadDefaultAudioOutputDevices(DeviceSelection::Load::restore);
  // Kept at the start: the output device has outputs.
  EXPECT_EQ(config().userPreference().channelOutput, (std::array<int, 6>{1, 2, 3, 4, 5, 6}));
  engine_.clear();

  // Choosing the device already in use is accepted. For both devices the feed input and the six
  // channel numbers are reset to 0 in the store.
  EXPECT_TRUE(selection_->inputDeviceChosen("Mic Box"));
  EXPECT_TRUE(selection_->outputDeviceChosen("Monitor 8"));
  const ZRKUserPreference stored = storedPreference();
  EXPECT_EQ(stored.audioInputDevice, "Mic Box");
  EXPECT_EQ(stored.programFeed, 0);
  EXPECT_EQ(stored.channelInput, (std::array<int, 6>{}));
  EXPECT_EQ(stored.audioOutputDevice, "Monitor 8");
  EXPECT_EQ(stored.channelOutput, (std::array<int, 6>{}));
  // One device-info call per choice.
  EXPECT_EQ(std::count(engine_.calls.begin(), engine_.calls.end(), "newAudioDeviceInfo"), 2);
  EXPECT_EQ(selection_->selectedProgramFeed(), 0);

  // The feed input and the interface change only when another is chosen.
  engine_.clear();
  storeChanged();
  // Feed 0 and interface "Any" are already in use, so both choices are refused, with nothing sent
  // or stored.
  EXPECT_FALSE(selection_->programFeedChosen(0));
  EXPECT_FALSE(selection_->networkInterfaceChosen("Any"));
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_FALSE(storeChanged());
}

TEST_F(DeviceSelectionTest, ChoosingAnotherDeviceResetsItsNumbersAndRestartsTheDevices) {
  preference_.audioInputDevice = "Mic Box";
  preference_.audioOutputDevice = "Monitor 8";
  preference_.programFeed = 3;
  preference_.channelInput = {1, 2, 3, 4, 0, 0};
  preference_.channelOutput = {1, 2, 3, 4, 5, 6};
  startSelection();
  selection_->loadDefaultAudioInputDevices(DeviceSelection::Load::restore);
  selection_->loadDefaultAudioOutputDevices(DeviceSelection::Load::restore);
  engine_.clear();
  listsChanged_ = 0;
  // Choosing other devices resets the numbers just as re-choosing the current ones does. An
  // unlisted name is refused.
  EXPECT_TRUE(selection_->inputDeviceChosen("Line In"));
  EXPECT_TRUE(selection_->outputDeviceChosen("Speakers"));
  EXPECT_FALSE(selection_->inputDeviceChosen("Not Listed"));
  const ZRKUserPreference stored = storedPreference();
  EXPECT_EQ(stored.audioInputDevice, "Line In");
  EXPECT_EQ(stored.programFeed, 0);
  EXPECT_EQ(stored.channelInput, (std::array<int, 6>{}));
  EXPECT_EQ(stored.audioOutputDevice, "Speakers");
  EXPECT_EQ(stored.channelOutput, (std::array<int, 6>{}));
  EXPECT_EQ(std::count(engine_.calls.begin(), engine_.calls.end(), "newAudioDeviceInfo"), 2);
  // The engine's copy of the preference names the new output device.
  EXPECT_EQ(engine_.devicePreference->audioOutputDevice, "Speakers");
  // The lists follow the new devices' two inputs and two outputs, and the observer fires at least
  // once per device.
  EXPECT_EQ(selection_->inputArray(), (std::vector<std::string>{"N/A", "1", "2"}));
  EXPECT_EQ(selection_->outputArray(), (std::vector<std::string>{"N/A", "1", "2"}));
  EXPECT_GE(listsChanged_, 2);
}

TEST_F(DeviceSelectionTest, ChoosingTheFeedInputGivesClientsFreshLogins) {
  startSelection();
  selection_->loadDefaultAudioInputDevices(DeviceSelection::Load::restore);
  engine_.clear();
  // Mic Box has 4 inputs, so 5 is refused. Feed 2 is stored, and the engine is asked to send
  // logins and is given new device info.
  EXPECT_TRUE(selection_->programFeedChosen(2));
  EXPECT_FALSE(selection_->programFeedChosen(5));  // the device has 4 inputs
  EXPECT_EQ(storedPreference().programFeed, 2);
  EXPECT_TRUE(engine_.sendLogin);
  EXPECT_TRUE(engine_.called("newAudioDeviceInfo"));
}

TEST_F(DeviceSelectionTest, InterfacesComeFromTheHostWithoutLoopback) {
  using Family = NetworkInterfaceAddress::Family;
  // Only the lo row has the last flag set, and it is the one left out.
  const std::vector<NetworkInterfaceAddress> host{{"lo", Family::IPv4, "127.0.0.1", 0, true, true},
                                                  {"eth0", Family::IPv4, "10.0.0.2", 0, true, false},
                                                  {"eth0", Family::IPv6, "fe80::2", 2, true, false},
                                                  {"wlan0", Family::IPv4, "10.0.1.2", 0, false, false}};
  // "Any" comes first, and each interface name appears once even though eth0 has two addresses.
  // wlan0 is kept although its other flag is false.
  const auto interfaces = activeInterfacesFrom(host);
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces[0].first, "Any");
  EXPECT_EQ(interfaces[1].first, "eth0");
  EXPECT_EQ(interfaces[2].first, "wlan0");

  preference_.interface = "eth7";  // not present: "Any" is shown, the stored name stays
  startSelection();
  // Fills the interface list from the host entries passed in.
  selection_->getNetworkStuff(host);
  EXPECT_EQ(selection_->interfaceItems(), (std::vector<std::string>{"Any", "eth0", "wlan0"}));
  EXPECT_EQ(selection_->selectedInterface(), 0);
  EXPECT_EQ(config().userPreference().interface, "eth7");
  // A name not in the list is refused, with no engine call.
  EXPECT_FALSE(selection_->networkInterfaceChosen("eth9"));
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_TRUE(selection_->networkInterfaceChosen("wlan0"));
  EXPECT_EQ(storedPreference().interface, "wlan0");
  EXPECT_TRUE(engine_.called("newNetworkInterface"));
  EXPECT_EQ(selection_->selectedInterface(), 2);
}

TEST_F(DeviceSelectionTest, AStoredLoopbackInterfaceIsShownAndSelected) {
  using Family = NetworkInterfaceAddress::Family;
  // Both lo addresses carry the loopback flag.
  const std::vector<NetworkInterfaceAddress> host{{"lo", Family::IPv4, "127.0.0.1", 0, true, true},
                                                  {"lo", Family::IPv6, "::1", 0, true, true},
                                                  {"eth0", Family::IPv4, "10.0.0.2", 0, true, false}};
  preference_.interface = "lo";
  startSelection();
  selection_->getNetworkStuff(host);
  // The stored loopback name is listed after the others, shown once despite two addresses, and
  // selected.
  EXPECT_EQ(selection_->interfaceItems(), (std::vector<std::string>{"Any", "eth0", "lo"}));
  EXPECT_EQ(selection_->selectedInterface(), 2) << "the interface in use, not \"Any\"";
  EXPECT_FALSE(selection_->networkInterfaceChosen("lo")) << "already in use";
  EXPECT_TRUE(selection_->networkInterfaceChosen("eth0"));
  EXPECT_EQ(storedPreference().interface, "eth0");
  // Once another is in use, loopback is no longer offered.
  EXPECT_EQ(selection_->interfaceItems(), (std::vector<std::string>{"Any", "eth0"}));
  EXPECT_EQ(selection_->selectedInterface(), 1);
}

// ---- Options ----

class OptionsTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    startDefault();
    options_ = std::make_unique<OptionsSettings>(*context_);
    // Records the refresh in engine_.calls, so its order against the engine calls can be checked.
    options_->setKavorRefresh([this] { engine_.calls.push_back("kavorRefresh"); });
  }
  std::unique_ptr<OptionsSettings> options_;
};

TEST_F(OptionsTest, PlainOptionsFlipSaveAndFollowUp) {
  struct Case {
    SettingsOption option;
    bool ZRKUserPreference::*flag;
    std::vector<std::string> engineCalls;  // after the save's push
    int pushes;
  };
  // Each option flips a flag in the record and in the store. engineCalls are the calls that follow
  // the save's push. leaveTCPOpen writes only the preference archive, so there is no push, but the
  // refresh and newFeatureSettings still follow.
  const Case cases[] = {
      {SettingsOption::startAtLogin, &ZRKUserPreference::startAtLogin, {}, 1},
      {SettingsOption::showInDock, &ZRKUserPreference::showInDock, {}, 1},
      {SettingsOption::anonymousListAccess, &ZRKUserPreference::anonymousListAccess, {"newAnonymousListAccess"}, 1},
      {SettingsOption::includeFeed, &ZRKUserPreference::includeFeed, {"newGPIOIPAddress"}, 1},
      // Only the preference archive is written: no push.
      {SettingsOption::leaveTCPOpen, &ZRKUserPreference::leaveTCPOpen, {"kavorRefresh", "newFeatureSettings"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.option));
    // On, then off, each followed by a repeat of the same state.
    for (const bool on : {true, false}) {
      engine_.clear();
      options_->optionToggled(c.option, on);
      EXPECT_EQ(config().userPreference().*c.flag, on);
      EXPECT_EQ(storedPreference().*c.flag, on);
      EXPECT_EQ(engine_.pushes(), c.pushes);
      // Compares only the last calls with the expected follow-ups, so the save may make calls of
      // its own before them.
      std::vector<std::string> tail(engine_.calls.end() - static_cast<long>(c.engineCalls.size()), engine_.calls.end());
      EXPECT_EQ(tail, c.engineCalls);
      EXPECT_TRUE(config().kavorBackupNeeded());
      // The same state again (a refill) does nothing.
      engine_.clear();
      options_->optionToggled(c.option, on);
      EXPECT_TRUE(engine_.calls.empty());
    }
  }
  // The system helper saw on and then off for start-at-login and for the dock, once each despite
  // the repeats.
  EXPECT_EQ(system_.autoStart, (std::vector<bool>{true, false}));
  EXPECT_EQ(system_.dock, (std::vector<bool>{true, false}));
  EXPECT_TRUE(alerts_.shown.empty());
}

TEST_F(OptionsTest, DeviceModesAskBeforeSwitchingOn) {
  struct Case {
    SettingsOption option;
    bool ZRKUserPreference::*flag;
    const char* question;
  };
  const Case cases[] = {
      {SettingsOption::ullMode, &ZRKUserPreference::ullMode, "Ultra-Low Latency Mode Requested"},
      {SettingsOption::hogMode, &ZRKUserPreference::hogMode, "Exclusive Mode Requested for Output Audio Device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    int refreshes = 0;
    // The observer counts requests to redraw the check box; it is replaced for each case.
    options_->setChangedObserver([&] { ++refreshes; });
    engine_.clear();
    storeChanged();
    // Switching on only asks a question; the flag stays off until it is answered.
    options_->optionToggled(c.option, true);
    EXPECT_EQ(alerts_.lastTitle(), c.question);
    EXPECT_EQ(alerts_.shown.back().buttons, (std::vector<std::string>{"No", "Yes"}));
    EXPECT_FALSE(config().userPreference().*c.flag);  // nothing before the answer
    // Answering "No" leaves the flag off, tells the engine nothing and stores nothing, but asks
    // the view to redraw once.
    alerts_.answer("No");
    EXPECT_FALSE(config().userPreference().*c.flag);
    EXPECT_TRUE(engine_.calls.empty());
    EXPECT_FALSE(storeChanged());
    EXPECT_EQ(refreshes, 1);  // the box shows the flag again

    // Answering "Yes" stores the flag and ends with new device info for the engine.
    options_->optionToggled(c.option, true);
    alerts_.answer("Yes");
    EXPECT_TRUE(storedPreference().*c.flag);
    EXPECT_EQ(engine_.calls.back(), "newAudioDeviceInfo");

    const std::size_t questions = alerts_.shown.size();
    engine_.clear();
    // Switching off needs no question and also ends with new device info.
    options_->optionToggled(c.option, false);  // off: no question
    EXPECT_EQ(alerts_.shown.size(), questions);
    EXPECT_FALSE(storedPreference().*c.flag);
    EXPECT_EQ(engine_.calls.back(), "newAudioDeviceInfo");
  }
}

}  // namespace
}  // namespace talvo::settings_test
