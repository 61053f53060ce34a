/*
 * Each test builds a PreferencesStore on preferences.json in a fresh folder of its own, calls
 * open() first and then reads, sets, synchronizes or copies values. The fixture writes and reads
 * raw bytes so that what the store keeps aside, saves or leaves alone can be compared byte for
 * byte. open() reports whether it succeeded, whether damaged content was set aside (with a path
 * and report) and which leftovers it removed. Copies made aside or dated must match the saved file
 * exactly and carry owner-only permissions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/PreferencesStore.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class PreferencesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel test processes and the tests within
    // one run out of each other's folders.
    dir_ = fs::temp_directory_path() / ("talvo-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same process id and test name left behind, so each
    // test starts from an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "preferences.json"; }
  void writeRaw(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string readRaw(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Files whose names contain ".damaged-" are taken as the copies that open() set aside.
  std::vector<fs::path> asideFiles() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(e.path());
    return out;
  }
  fs::path dir_;
};

TEST_F(PreferencesStoreTest, AbsentFileIsAnEmptyStore) {
  PreferencesStore store(file());
  auto r = store.open();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.keptAside);
  EXPECT_FALSE(store.value("Preferences"));
}

TEST_F(PreferencesStoreTest, ValuesSurviveSynchronizeWithOwnerOnlyMode) {
  {
    PreferencesStore store(file());
    store.open();
    store.setValue("ResetInterval", 15);
    store.setValue("kavorBackupKey", "k");
    store.setValue("ConfiguredUsers", nlohmann::json{{"a", 1}});
    ASSERT_TRUE(store.synchronize());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Masking keeps only the permission bits; 0600 means the owner alone can read or write the saved
  // keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PreferencesStore again(file());
  ASSERT_TRUE(again.open().ok);
  EXPECT_EQ(again.integer("ResetInterval"), 15);
  EXPECT_EQ(again.text("kavorBackupKey"), "k");
  EXPECT_EQ(again.value("ConfiguredUsers"), (nlohmann::json{{"a", 1}}));
  // integer() gives nothing for a text value instead of converting it.
  EXPECT_FALSE(again.integer("kavorBackupKey")) << "a text is not an integer";
}

TEST_F(PreferencesStoreTest, DamagedFileIsKeptAsideNotReplaced) {
  // A cut-off object, valid JSON that is not an object, bytes that are not text, and 5000 unclosed
  // brackets: each counts as damage.
  const std::string damaged[] = {"{\"Preferences\": {", "[1,2,3]", "\xFF\xFE garbage", std::string(5000, '[')};
  for (const auto& text : damaged) {
    writeRaw(text);
    PreferencesStore store(file());
    // All four opens can fall within one second, so the count at the end shows that the names of
    // kept copies differ even when the time is the same.
    auto r = store.open(std::chrono::system_clock::now());
    EXPECT_TRUE(r.ok);
    ASSERT_TRUE(r.keptAside) << text.substr(0, 20);
    EXPECT_FALSE(r.report.empty());
    EXPECT_EQ(readRaw(r.keptAsidePath), text) << "the damaged bytes are kept as they were";
    EXPECT_FALSE(store.value("Preferences"));

    // The save writes a new file in the original's place and leaves the kept copy as it was.
    store.setValue("Preferences", 1);
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(readRaw(r.keptAsidePath), text) << "the next save does not touch the kept copy";
  }
  EXPECT_EQ(asideFiles().size(), 4u) << "names never collide, even within one second";
}

// One invalid byte in a text must not cost the whole configuration: it is
// replaced and everything else loads.
TEST_F(PreferencesStoreTest, InvalidUtf8InATextIsReplacedNotSetAside) {
  // The literal is split because a hex escape goes on through the hex digits after it, so "\xFFcd"
  // would become one escape.
  writeRaw(
      "{\"kavorBackupKey\": \"ab\xFF"
      "cd\", \"ResetInterval\": 15}");
  PreferencesStore store(file());
  auto r = store.open();
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.keptAside);
  EXPECT_TRUE(asideFiles().empty());
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(store.text("kavorBackupKey"),
            "ab\xEF\xBF\xBD"
            "cd");
  EXPECT_EQ(store.integer("ResetInterval"), 15);
}

// Something that is there but cannot be read as a file is not damage: the
// store refuses to open (the server then refuses to start) and moves and
// writes nothing; a FIFO in its place does not make it wait for a writer.
TEST_F(PreferencesStoreTest, UnreadableFileFailsTheOpenAndIsLeftAlone) {
  struct Case {
    const char* name;
    // make returns void because ASSERT_EQ may be used only in functions that return void, as the
    // FIFO case does.
    std::function<void(const fs::path&)> make;
    bool (*stillThere)(const fs::path&);
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's folder or FIFO before the next one is made.
    fs::remove_all(file());
    c.make(file());
    PreferencesStore store(file());
    auto r = store.open();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.keptAside);
    EXPECT_NE(r.report.find("could not be read"), std::string::npos) << r.report;
    EXPECT_TRUE(asideFiles().empty());
    // The store neither moved nor replaced what it could not read.
    EXPECT_TRUE(c.stillThere(file()));
  }
}

TEST_F(PreferencesStoreTest, CopyAsideKeepsCurrentFile) {
  PreferencesStore store(file());
  store.open();
  store.setValue("x", 1);
  ASSERT_TRUE(store.synchronize());
  auto aside = store.keepCopyAside("Preferences", std::chrono::system_clock::now());
  ASSERT_TRUE(aside);
  EXPECT_EQ(readRaw(*aside), readRaw(file()));
  struct stat st {};
  ASSERT_EQ(::stat(aside->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PreferencesStoreTest, OpenRemovesWhatAnInterruptedSaveLeftBehind) {
  writeRaw(R"({"Preferences": 1})");
  // This leftover matches the store's temporary-file name; the unrelated file differs only in its
  // ending and must survive.
  const fs::path leftover = dir_ / ".preferences.json.tmp-a1B2c3";
  const fs::path unrelated = dir_ / ".preferences.json.tmp-notours";
  std::ofstream(leftover) << R"({"ConfiguredUsers": "passwords"})";
  std::ofstream(unrelated) << "kept";
  PreferencesStore store(file());
  auto r = store.open();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.leftoversRemoved, std::vector<fs::path>{leftover});
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(store.integer("Preferences"), 1);
}

TEST_F(PreferencesStoreTest, DatedCopiesAreExactPrivateAndNeverOverwritten) {
  PreferencesStore store(file());
  store.open();
  const auto now = std::chrono::system_clock::now();
  // Nothing stored yet: nothing to keep, and no failure.
  auto none = store.keepDatedCopy("before-import", now);
  EXPECT_TRUE(none.ok);
  EXPECT_FALSE(none.path);

  store.setValue("x", 1);
  ASSERT_TRUE(store.synchronize());
  const std::string firstBytes = readRaw(file());
  auto first = store.keepDatedCopy("before-import", now);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(first.path);
  EXPECT_EQ(first.path->parent_path(), dir_);
  // rfind from position 0 returning 0 means the file name starts with the stored name, the label
  // and a dash.
  EXPECT_EQ(first.path->filename().string().rfind("preferences.json.before-import-", 0), 0u) << *first.path;

  store.setValue("x", 2);
  ASSERT_TRUE(store.synchronize());
  // Same second: a second name, the first copy untouched.
  auto second = store.keepDatedCopy("before-import", now);
  ASSERT_TRUE(second.ok && second.path);
  EXPECT_NE(*second.path, *first.path);
  EXPECT_EQ(readRaw(*first.path), firstBytes);
  EXPECT_EQ(readRaw(*second.path), readRaw(file()));
  for (const fs::path& copy : {*first.path, *second.path}) {
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << copy;
  }
}

}  // namespace
}  // namespace talvo
