// The file layer on real files under a temporary HOME.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <toolcraft/deskmetrics/os/OsFile.h>

#include "OsTestSupport.h"

namespace fs = std::filesystem;

namespace {

using telemetry_test::TempHome;

// Reads through a stream of its own and so sees what has reached the file, not what a handle still
// buffers. A missing file gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content; the stream closes on return, so the text is in the file by then.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST_F(TempHome, ReadOnlyOpenInAMissingFolderCreatesAnEmptyFile) {
  std::string path = home + "/missing/deeper/file.json";
  // Even without write access the open must create both missing folders and the file, so a first
  // read finds empty text rather than an error.
  auto handle = osFileOpen(path, false);
  ASSERT_TRUE(handle.success());
  ASSERT_TRUE(handle.get() && handle.get()->stream->is_open());
  EXPECT_TRUE(fs::is_regular_file(path));
  auto text = osFileReadWholeFile(handle.get());
  ASSERT_TRUE(text.success());
  EXPECT_EQ(*text.get(), "");
}

TEST_F(TempHome, ShorterRewriteLeavesNoTraceOfTheLongerText) {
  std::string path = home + "/prefs/app.json";
  auto opened = osFileOpen(path, true);
  ASSERT_TRUE(opened.success());
  auto handle = opened.get();
  std::string longer = "{\"a very long key\": \"a very long value\"}";
  std::string shorter = "{}";
  auto first = osFileWriteWholeFile(handle, longer.data(), longer.size());
  ASSERT_TRUE(first.success());
  // The handle is still open, so a whole-file write must have passed its buffer by the time it
  // returns.
  EXPECT_EQ(readAll(path), longer);
  auto second = osFileWriteWholeFile(handle, shorter.data(), shorter.size());
  ASSERT_TRUE(second.success());
  handle.reset();
  EXPECT_EQ(readAll(path), shorter);
  auto reopened = osFileOpen(path, false);
  ASSERT_TRUE(reopened.success());
  auto text = osFileReadWholeFile(reopened.get());
  ASSERT_TRUE(text.success());
  EXPECT_EQ(*text.get(), shorter);
}

TEST_F(TempHome, WriteAfterTruncateAndFlushReachTheFile) {
  std::string path = home + "/cache/batch.json";
  auto opened = osFileOpen(path, true);
  ASSERT_TRUE(opened.success());
  auto handle = opened.get();
  // Fills the file behind the handle's back, to give the truncation something to cut.
  writeText(path, "0123456789");
  ASSERT_TRUE(osFileTruncate(handle, 4).success());
  EXPECT_EQ(readAll(path), "0123");
  std::uint64_t written = 0;
  ASSERT_TRUE(osWriteFile(handle, "ab", 2, written).success());
  EXPECT_EQ(written, 2u);
  ASSERT_TRUE(osFileFlush(handle).success());
  // The write starts at the beginning after a truncation and overwrites in place: "0123" with "ab"
  // on top becomes "ab23", not "0123ab".
  EXPECT_EQ(readAll(path), "ab23");
}

TEST_F(TempHome, FindsEntriesWhoseWholeNameMatches) {
  // Two of these match. Folders count like files, a.json.bak and a.jsonx have something after
  // ".json", and sub/c.json lies one level down, where the search must not go.
  writeText(home + "/a.json", "{}");
  fs::create_directory(home + "/b.json");
  writeText(home + "/a.json.bak", "{}");
  writeText(home + "/a.jsonx", "{}");
  fs::create_directories(home + "/sub/c.json");
  auto found = osFindFilesInDirectory(home, R"(.*\.json$)");
  ASSERT_TRUE(found.success());
  std::vector<std::string> names = *found.get();
  // Directory order is not fixed, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json"}));

  auto missing = osFindFilesInDirectory(home + "/nothing-here", ".*");
  ASSERT_FALSE(missing.success());
  EXPECT_EQ(missing.error()->code(), 1971039);
  // A pattern that is no valid regular expression must come back as a failed result with the same
  // code as a missing folder, not as an exception.
  auto badPattern = osFindFilesInDirectory(home, "(unclosed");
  ASSERT_FALSE(badPattern.success());
  EXPECT_EQ(badPattern.error()->code(), 1971039);
}

TEST_F(TempHome, ExistenceTestsAndDeletion) {
  std::string file = home + "/plain.txt";
  writeText(file, "x");
  // Both functions must give the same answer for each path, be it a file, a folder, a device or
  // nothing at all.
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {{file, true}, {home, true}, {home + "/absent", false}, {"/dev/null", true}};
  for (const auto& c : cases) {
    auto f = osFileExists(c.path);
    auto d = osDirectoryExists(c.path);  // any kind of entry counts
    ASSERT_TRUE(f.success() && d.success());
    EXPECT_EQ(f.get(), c.exists) << c.path;
    EXPECT_EQ(d.get(), c.exists) << c.path;
  }
  EXPECT_TRUE(osFileDelete(file).success());
  EXPECT_FALSE(fs::exists(file));
  // Deleting what is not there counts as success, so callers need no existence test first.
  EXPECT_TRUE(osFileDelete(home + "/absent").success());
}

TEST_F(TempHome, ModificationTimeInSeconds) {
  std::string file = home + "/dated.txt";
  writeText(file, "x");
  // The first entry is the access time, the second the modification time. They differ by 123
  // seconds so that the result shows which one was read, and the half second must be cut off, not
  // rounded up.
  timeval times[2] = {{1'000'000'000, 0}, {1'000'000'123, 500'000}};
  ASSERT_EQ(utimes(file.c_str(), times), 0);
  auto t = osGetFileCreateTime(file);
  ASSERT_TRUE(t.success());
  EXPECT_EQ(t.get(), 1'000'000'123u);
  auto missing = osGetFileCreateTime(home + "/absent");
  EXPECT_FALSE(missing.success());
}

TEST_F(TempHome, DataFolderFollowsXdgThenHomeThenTheUserDatabase) {
  // Each lookup also checks that both functions name the same folder. Only the path text is
  // compared.
  auto dataDir = [] {
    auto r = osGetDataDir();
    EXPECT_TRUE(r.success());
    auto local = osGetLocalDataDir();
    EXPECT_TRUE(local.success());
    EXPECT_EQ(r.get(), local.get());
    return r.get();
  };
  setenv("HOME", "/Users/x", 1);
  EXPECT_EQ(dataDir(), "/Users/x/.local/share");
  setenv("XDG_DATA_HOME", "/data/xdg", 1);
  EXPECT_EQ(dataDir(), "/data/xdg");
  // A relative path here is treated as if the variable were not set, and HOME decides again.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(dataDir(), "/Users/x/.local/share");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "", 1);  // set but empty is still taken
  EXPECT_EQ(dataDir(), "/.local/share");
  // Only a HOME that is not set at all leads to the user database; the empty one above did not.
  unsetenv("HOME");
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(dataDir(), std::string(entry->pw_dir) + "/.local/share");
}

TEST_F(TempHome, PathParentAndUtf8) {
  auto parent = pathWithoutFileName("/a/b/c.json");
  ASSERT_TRUE(parent.success());
  EXPECT_EQ(parent.get(), "/a/b");
  // Two bytes make one character: the low five bits of C3 and the low six of A9 give 0xE9.
  auto wide = osStringFromUtf8("\xC3\xA9");
  ASSERT_TRUE(wide.success());
  EXPECT_EQ(wide.get(), std::wstring(1, wchar_t(0xE9)));
  auto emoji = osStringFromUtf8("a\xF0\x9F\x98\x80");
  ASSERT_TRUE(emoji.success());
  // One wchar_t has to hold 0x1F600, which needs the 32-bit wchar_t of Linux.
  EXPECT_EQ(emoji.get(), (std::wstring{L'a', wchar_t(0x1F600)}));
  auto empty = osStringFromUtf8("");
  ASSERT_TRUE(empty.success());
  EXPECT_TRUE(empty.get().empty());
  // In turn: a sequence cut short, a byte that never occurs in UTF-8, an overlong form of zero,
  // and an encoded surrogate (U+D800).
  for (const char* bad : {"\xC3", "\xFF", "\xC0\x80", "\xED\xA0\x80"}) {
    try {
      (void)osStringFromUtf8(bad);
      // Invalid input must throw instead of returning a failed result, so a caller that checks
      // only success() does not catch it.
      ADD_FAILURE() << "no error for invalid UTF-8";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "wstring_convert: from_bytes error");
    }
  }
}

// A full disk: /dev/full accepts the open and refuses every write.
TEST_F(TempHome, FullDiskIsReportedNotSuccess) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto opened = osFileOpen("/dev/full", true);
  ASSERT_TRUE(opened.success());
  auto handle = opened.get();
  std::uint64_t written = 0;
  // Five bytes fit into the stream's buffer, so the write succeeds and the full device is noticed
  // only by the flush. A successful write alone does not prove that data was stored.
  ASSERT_TRUE(osWriteFile(handle, "small", 5, written).success());  // still buffered
  auto flushed = osFileFlush(handle);
  ASSERT_FALSE(flushed.success());
  EXPECT_EQ(flushed.error()->code(), 1971039);
  EXPECT_EQ(flushed.error()->errorMessage(), "Failed to flush file: /dev/full");

  auto again = osFileOpen("/dev/full", true);
  ASSERT_TRUE(again.success());
  // 1 MiB is more than the stream buffers, so this time the write itself meets the device and
  // fails.
  std::string big(1 << 20, 'x');
  auto bigWrite = osWriteFile(again.get(), big.data(), big.size(), written);
  ASSERT_FALSE(bigWrite.success());
  EXPECT_EQ(bigWrite.error()->errorMessage(), "Failed to write to file: /dev/full");
  // The failed write leaves the handle unusable: even one byte is now refused, with a different
  // message. That is why each part of this test opens the device anew.
  auto next = osWriteFile(again.get(), "x", 1, written);
  ASSERT_FALSE(next.success());
  EXPECT_EQ(next.error()->errorMessage(), "Bad file handle");

  auto third = osFileOpen("/dev/full", true);
  ASSERT_TRUE(third.success());
  // Two bytes would fit the buffer as well, yet the failure must be reported here, so a whole-file
  // write has to include the flush.
  auto whole = osFileWriteWholeFile(third.get(), "{}", 2);
  ASSERT_FALSE(whole.success());
  EXPECT_EQ(whole.error()->code(), 1971039);
}

TEST_F(TempHome, ErrorCodesAndTexts) {
  // A file where a folder should be.
  writeText(home + "/blocker", "x");
  auto underFile = osFileOpen(home + "/blocker/inner/file.json", true);
  ASSERT_FALSE(underFile.success());
  EXPECT_EQ(underFile.error()->code(), 1971039);
  // rfind from position 0 is a "starts with" test; the rest of the message is left open.
  EXPECT_EQ(underFile.error()->errorMessage().rfind("Error creating directory: ", 0), 0u)
      << underFile.error()->errorMessage();

  // A folder cannot be opened for writing.
  fs::create_directory(home + "/folder");
  auto folder = osFileOpen(home + "/folder", true);
  ASSERT_FALSE(folder.success());
  EXPECT_EQ(folder.error()->code(), 1971039);
  EXPECT_EQ(folder.error()->errorMessage(), "Couldn't open file: " + home + "/folder");

  // The handle object exists but has no stream, which must be an error result and not a crash.
  auto noStream = std::make_shared<umz_os_handle>(nullptr, home + "/x");
  auto invalid = osFileReadWholeFile(noStream);
  ASSERT_FALSE(invalid.success());
  EXPECT_EQ(invalid.error()->code(), 1971039);
  EXPECT_EQ(invalid.error()->errorMessage(), "Invalid file handle");

  // The file is replaced by a folder behind the handle's back: it cannot
  // be reopened after truncating.
  std::string path = home + "/swapped.json";
  auto opened = osFileOpen(path, true);
  ASSERT_TRUE(opened.success());
  auto handle = opened.get();
  // Removing the path leaves the open stream on the old file, so only the reopening by name meets
  // the folder.
  fs::remove(path);
  fs::create_directory(path);
  auto truncated = osFileTruncate(handle, 0);
  ASSERT_FALSE(truncated.success());
  EXPECT_EQ(truncated.error()->code(), 1971005);
  EXPECT_EQ(truncated.error()->errorMessage(), "Failed to reopen file after truncating: " + path);

  // A folder with content cannot be removed.
  fs::create_directories(home + "/full/inside");
  // Deletion must not be recursive: a folder with content stays and the call fails with a code of
  // its own.
  auto removed = osFileDelete(home + "/full");
  ASSERT_FALSE(removed.success());
  EXPECT_EQ(removed.error()->code(), 1971010);
  EXPECT_EQ(removed.error()->errorMessage(), "Failed to remove file " + home + "/full");
  // The formatted text is the message followed by the code in parentheses.
  EXPECT_EQ(removed.error()->formatError(removed.error()->details()),
            "Failed to remove file " + home + "/full (1971010)");
}

}  // namespace
