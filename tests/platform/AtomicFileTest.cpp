/*
 * Exercises the file helpers: writeFileAtomically writes a temporary beside the target and then
 * replaces the target, running an optional hook in between that can abandon the write;
 * readWholeFile reports ok, exists, data and error; createFolderIfMissing creates missing folders
 * with mode 0700; removeLeftoverTemporaryFiles deletes temporaries an interrupted write left; and
 * writeNewFile refuses any existing entry. Each test works in its own fresh folder, removed
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place with a unique suffix and creates the folder,
    // so the buffer then holds the real path.
    std::string pattern = (fs::temp_directory_path() / "talvo-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    // The error_code overload does not throw, so clean-up problems cannot fail a test that passed.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky bits, so
    // modes such as 01777 compare directly.
    return info.st_mode & 07777;
  }
  static std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so names are sorted before comparing.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string contentsOf(const fs::path& path) {
    FileContents read = readWholeFile(path);
    EXPECT_TRUE(read.ok) << read.error;
    return read.data;
  }

  fs::path root;
};

TEST_F(AtomicFileTest, WritesNewFileAndReplacesExistingOne) {
  const fs::path file = root / "preferences.json";
  ASSERT_TRUE(writeFileAtomically(file, "first", 0600));
  EXPECT_EQ(contentsOf(file), "first");

  // The length-taking constructor keeps the embedded null, checking that content is written byte
  // for byte.
  const std::string binary("a\0b\xff", 4);
  FileResult replaced = writeFileAtomically(file, binary, 0600);
  ASSERT_TRUE(replaced) << replaced.error;
  EXPECT_EQ(contentsOf(file), binary);
  // Only the target remains, so no temporary outlives a successful replace.
  EXPECT_EQ(namesIn(root), std::vector<std::string>{"preferences.json"});

  // Empty content still leaves an existing, empty file rather than removing it.
  ASSERT_TRUE(writeFileAtomically(file, "", 0600));
  FileContents empty = readWholeFile(file);
  EXPECT_TRUE(empty.ok && empty.exists);
  EXPECT_EQ(empty.data, "");
}

TEST_F(AtomicFileTest, AppliesTheChosenModeWhateverTheUmask) {
  struct UmaskScope {
    // A umask of 0077 would clear group and other bits at creation, so 0644 coming out intact
    // shows the mode is set explicitly; the destructor restores the previous umask.
    mode_t previous = ::umask(0077);
    ~UmaskScope() { ::umask(previous); }
  } narrowUmask;
  struct Case {
    const char* name;
    mode_t mode;
  };
  for (const Case& c : {Case{"secret.json", 0600}, Case{"shared.json", 0644}, Case{"readonly.json", 0400}}) {
    const fs::path file = root / c.name;
    ASSERT_TRUE(writeFileAtomically(file, "x", c.mode));
    EXPECT_EQ(modeOf(file), c.mode) << c.name;
  }
  // Replacing a file that had a wider mode narrows it.
  const fs::path shared = root / "shared.json";
  ASSERT_TRUE(writeFileAtomically(shared, "y", 0600));
  EXPECT_EQ(modeOf(shared), 0600u);
}

TEST_F(AtomicFileTest, CreatesMissingFoldersPrivately) {
  const fs::path folder = root / "config" / "talvo-server";
  const fs::path file = folder / "services.json";
  FileResult written = writeFileAtomically(file, "{}", 0600);
  ASSERT_TRUE(written) << written.error;
  EXPECT_EQ(contentsOf(file), "{}");
  // Both folders in the missing chain are created with 0700.
  EXPECT_EQ(modeOf(root / "config"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(AtomicFileTest, WriteAbandonedBeforeRenameKeepsTheOldFileAndNoTemporary) {
  const fs::path file = root / "preferences.json";
  ASSERT_TRUE(writeFileAtomically(file, "old contents", 0600));

  std::vector<std::string> namesAtCrash;
  // The hook runs after the temporary is written and before it replaces the target; returning
  // false abandons the write, and the error names the target path.
  FileResult abandoned = writeFileAtomically(file, "new contents", 0600, [&] {
    namesAtCrash = namesIn(root);
    return false;
  });
  EXPECT_FALSE(abandoned.ok);
  EXPECT_NE(abandoned.error.find(file.string()), std::string::npos) << abandoned.error;
  // The temporary existed beside the target while the hook ran...
  EXPECT_EQ(namesAtCrash.size(), 2u);
  // ...and only the intact old file is left.
  EXPECT_EQ(contentsOf(file), "old contents");
  EXPECT_EQ(namesIn(root), std::vector<std::string>{"preferences.json"});
}

TEST_F(AtomicFileTest, HookSeesCompleteTemporaryAndAllowsTheRename) {
  const fs::path file = root / "store.json";
  std::string temporaryContents;
  // Returning true lets the replace go ahead; the hook reads the only other entry, the temporary,
  // to show it already holds the full payload.
  FileResult written = writeFileAtomically(file, "payload", 0600, [&] {
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path() != file) temporaryContents = readWholeFile(entry.path()).data;
    }
    return true;
  });
  ASSERT_TRUE(written) << written.error;
  EXPECT_EQ(temporaryContents, "payload");
  EXPECT_EQ(contentsOf(file), "payload");
  EXPECT_EQ(namesIn(root), std::vector<std::string>{"store.json"});
}

TEST_F(AtomicFileTest, FailuresAreReportedAndLeaveNothingBehind) {
  const fs::path notAFolder = root / "plain";
  { std::ofstream(notAFolder) << "I am a file"; }
  // A regular file where a parent folder should be makes the write fail.
  FileResult underFile = writeFileAtomically(notAFolder / "x.json", "data", 0600);
  EXPECT_FALSE(underFile.ok);
  EXPECT_FALSE(underFile.error.empty());

  const fs::path folderTarget = root / "folder";
  fs::create_directory(folderTarget);
  // A folder at the target path is not replaced, and the failed attempt leaves no temporary
  // behind.
  FileResult overFolder = writeFileAtomically(folderTarget, "data", 0600);
  EXPECT_FALSE(overFolder.ok);
  EXPECT_EQ(namesIn(root), (std::vector<std::string>{"folder", "plain"}));
  EXPECT_EQ(contentsOf(notAFolder), "I am a file");
}

TEST_F(AtomicFileTest, ReadWholeFileReportsMissingOversizedAndOddFiles) {
  FileContents missing = readWholeFile(root / "absent.json");
  EXPECT_TRUE(missing.ok);
  EXPECT_FALSE(missing.exists);

  const fs::path file = root / "data.bin";
  ASSERT_TRUE(writeFileAtomically(file, std::string(100, 'z'), 0600));
  // The size limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99, reported as
  // existing but not ok, with empty data and the file name in the error.
  FileContents exact = readWholeFile(file, 100);
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.data, std::string(100, 'z'));

  FileContents tooLarge = readWholeFile(file, 99);
  EXPECT_FALSE(tooLarge.ok);
  EXPECT_TRUE(tooLarge.exists);
  EXPECT_TRUE(tooLarge.data.empty());
  EXPECT_NE(tooLarge.error.find("data.bin"), std::string::npos) << tooLarge.error;

  // Reading a folder is an error, unlike a missing file.
  FileContents folder = readWholeFile(root);
  EXPECT_FALSE(folder.ok);
  EXPECT_FALSE(folder.error.empty());
}

TEST_F(AtomicFileTest, ExistingFoldersKeepTheirModeAndOnlyCreatedOnesAreMadePrivate) {
  struct Case {
    const char* name;
    mode_t mode;
  };
  // A shared folder such as /tmp (sticky, open to all) must come out as it went in.
  for (const Case& c : {Case{"shared", 01777}, Case{"readable", 0755}, Case{"private", 0700}}) {
    const fs::path folder = root / c.name;
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // An existing folder keeps its mode, sticky bit included.
    FileResult made = createFolderIfMissing(folder);
    ASSERT_TRUE(made) << made.error;
    EXPECT_EQ(modeOf(folder), c.mode) << c.name;

    // Below it, what is created is private; the existing folder still keeps its mode.
    made = createFolderIfMissing(folder / "talvo" / "server");
    ASSERT_TRUE(made) << made.error;
    EXPECT_EQ(modeOf(folder), c.mode) << c.name;
    EXPECT_EQ(modeOf(folder / "talvo"), 0700u) << c.name;
    EXPECT_EQ(modeOf(folder / "talvo" / "server"), 0700u) << c.name;
  }
  std::ofstream(root / "file") << "x";
  // Fails when a file occupies the path itself or one of its parents.
  EXPECT_FALSE(createFolderIfMissing(root / "file"));
  EXPECT_FALSE(createFolderIfMissing(root / "file" / "below"));
}

TEST_F(AtomicFileTest, LeftoversOfAnInterruptedWriteAreRemovedAndNothingElse) {
  const fs::path file = root / "preferences.json";
  ASSERT_TRUE(writeFileAtomically(file, "stored", 0600));
  // The very name an interrupted write leaves: taken from a real write.
  std::string leftoverName;
  // The hook catches the temporary's name during a real abandoned write, and the file is then
  // recreated under that name, as an interrupted write would leave it.
  EXPECT_FALSE(writeFileAtomically(file, "new secrets", 0600, [&] {
    for (const std::string& name : namesIn(root)) {
      if (name != "preferences.json") leftoverName = name;
    }
    return false;
  }));
  ASSERT_FALSE(leftoverName.empty());
  std::ofstream(root / leftoverName) << "new secrets";

  const fs::path outside = root / "outside";
  ASSERT_TRUE(fs::create_directory(outside));
  std::ofstream(outside / "target") << "not ours to remove";
  // Only a leading dot, the target's file name, ".tmp-" and exactly six letters or digits mark a
  // leftover; each of these names misses that pattern once and must survive.
  const std::vector<std::string> kept = {
      ".preferences.json.tmp-abc12",       // too short
      ".preferences.json.tmp-abc1234",     // too long
      ".preferences.json.tmp-ab.12c",      // not the random part's characters
      ".preferences.json.tmp-abc123.bak",  // something else
      ".services.json.tmp-abc123",         // another file's
      "preferences.json.tmp-abc123",       // not hidden
  };
  for (const std::string& name : kept) std::ofstream(root / name) << "x";
  // A link or a folder under the exact name is not a leftover of ours.
  fs::create_symlink(outside / "target", root / ".preferences.json.tmp-LINK01");
  fs::create_directory(root / ".preferences.json.tmp-DIR001");
  std::ofstream(root / ".preferences.json.tmp-Zz09aQ") << "older leftover";

  // The order of the returned paths is not relied on, so both lists are sorted before comparing.
  const std::vector<fs::path> removed = removeLeftoverTemporaryFiles(file);
  std::vector<std::string> removedNames;
  for (const fs::path& path : removed) removedNames.push_back(path.filename().string());
  std::sort(removedNames.begin(), removedNames.end());
  std::vector<std::string> expected = {leftoverName, ".preferences.json.tmp-Zz09aQ"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removedNames, expected);

  std::vector<std::string> left = kept;
  left.insert(left.end(),
              {"preferences.json", "outside", ".preferences.json.tmp-LINK01", ".preferences.json.tmp-DIR001"});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(namesIn(root), left);
  EXPECT_EQ(contentsOf(file), "stored");
  EXPECT_EQ(contentsOf(outside / "target"), "not ours to remove");
  // A second pass finds nothing, since every matching regular file is already gone.
  EXPECT_TRUE(removeLeftoverTemporaryFiles(file).empty());
}

TEST_F(AtomicFileTest, NewFileIsNeverWrittenOverAnExistingOne) {
  const fs::path file = root / "copy";
  NewFileResult first = writeNewFile(file, "first", 0600);
  ASSERT_TRUE(first.file) << first.file.error;
  EXPECT_EQ(modeOf(file), 0600u);
  // Creation is exclusive: a second write to the same path fails, reports existed, and leaves the
  // first content.
  NewFileResult second = writeNewFile(file, "second", 0600);
  EXPECT_FALSE(second.file);
  EXPECT_TRUE(second.existed);
  EXPECT_EQ(contentsOf(file), "first");
  // Not even through a link.
  fs::create_symlink(root / "elsewhere", root / "link");
  // A dangling link also blocks the write, and nothing appears where it points.
  NewFileResult throughLink = writeNewFile(root / "link", "x", 0600);
  EXPECT_FALSE(throughLink.file);
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
}

}  // namespace
}  // namespace talvo
