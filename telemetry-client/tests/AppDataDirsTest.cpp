// The client's folders under the application-data folder of a temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <toolcraft/deskmetrics/core/AppDataDirs.h>

#include "OsTestSupport.h"

namespace fs = std::filesystem;

namespace {

using AppDataDirs = telemetry_test::TempHome;

TEST_F(AppDataDirs, SubFolderIsMadeOnceAndThenFound) {
  std::string base = home + "/.local/share";
  // Both getters lead to the same folder here, so the second pass already finds what the first one
  // made.
  for (auto get : {&getLocalAppDataSubDir, &getRoamingAppDataSubDir}) {
    auto first = get("app");
    ASSERT_TRUE(first.success());
    EXPECT_EQ(first.get(), base + "/Ombrix/app");
    EXPECT_TRUE(fs::is_directory(base + "/Ombrix/app"));
    auto second = get("app");
    ASSERT_TRUE(second.success());
    EXPECT_EQ(second.get(), first.get());
  }
}

TEST_F(AppDataDirs, APlainFileCountsAsExisting) {
  fs::create_directories(home + "/.local/share/Ombrix");
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // lookup.
  std::ofstream(home + "/.local/share/Ombrix/logs") << "x";
  auto r = getLocalAppDataSubDir("logs");
  ASSERT_TRUE(r.success());
  // Success therefore promises only that the path exists, not that it is a folder.
  EXPECT_EQ(r.get(), home + "/.local/share/Ombrix/logs");
  EXPECT_TRUE(fs::is_regular_file(r.get()));
}

TEST_F(AppDataDirs, CreationFailureIsReturned) {
  fs::create_directories(home + "/.local/share");
  // A plain file takes the parent folder's name, so "app" cannot be created below it.
  std::ofstream(home + "/.local/share/Ombrix") << "not a folder";
  auto r = getLocalAppDataSubDir("app");
  ASSERT_FALSE(r.success());
  EXPECT_EQ(r.error()->code(), 1971039);
}

TEST_F(AppDataDirs, DataStoreIsKeptOnceMade) {
  const std::string& first = getDataStoreDir();
  // The double slash belongs to the returned text, which is compared character by character.
  EXPECT_EQ(first, home + "/.local/share/Ombrix//sessions/");
  EXPECT_TRUE(fs::is_directory(home + "/.local/share/Ombrix/sessions"));
  fs::remove_all(home + "/.local/share/Ombrix");
  // Equal addresses show that the same string object is handed out again, even though its folder
  // is gone.
  EXPECT_EQ(&getDataStoreDir(), &first);
  EXPECT_EQ(getDataStoreDir(), home + "/.local/share/Ombrix//sessions/");
}

}  // namespace
