/*
 * Checks the table that turns path texts into numbers and back. A new PathManager already holds
 * the five top level paths as 4096 to 4100, and the first text added gets 4101, so the tests can
 * name exact values. Tests that add paths make a table of their own; the last one looks at the
 * shared PathService.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_path_service.h"

namespace tessaly {
namespace {

TEST(PathManager, TopLevelPathsComeFirst) {
  PathManager paths;
  EXPECT_EQ(paths.stringToPath("/user/hand/left"), 4096u);
  EXPECT_EQ(paths.getTopLevelPath(TopLevelPathID::HandRight), 4097u);
  EXPECT_EQ(paths.getTopLevelPath(TopLevelPathID::Treadmill), 4100u);
  EXPECT_EQ(paths.pathToString(4098), "/user/head");
  EXPECT_EQ(paths.stringToPath("/interaction_profiles/khr/simple_controller"), 4101u);
  // The same text again must give the same number, not a new one.
  EXPECT_EQ(paths.stringToPath("/interaction_profiles/khr/simple_controller"), 4101u);
  EXPECT_THROW(paths.getTopLevelPath(static_cast<TopLevelPathID>(5)), std::out_of_range);

  std::set<XrPath> seen;
  // The result tells whether a callback answered true; answering false here makes the walk visit
  // all five.
  EXPECT_FALSE(paths.forEachTopLevelPath([&](XrPath path) {
    seen.insert(path);
    return false;
  }));
  EXPECT_EQ(seen, (std::set<XrPath>{4096, 4097, 4098, 4099, 4100}));
  EXPECT_TRUE(paths.forEachTopLevelPath([](XrPath path) { return path == 4099; }));

  int count = 0;
  for (TopLevelPathID id = TopLevelPathID::HandLeft; static_cast<int>(id) < kTopLevelPathCount; ++id) ++count;
  EXPECT_EQ(count, 5);
}

TEST(PathManager, ValidityAndNullableText) {
  PathManager paths;
  EXPECT_FALSE(paths.isPathValid(XR_NULL_PATH));
  // Valid numbers run from 4096 to the last one handed out, which is 4100 in a new table.
  EXPECT_FALSE(paths.isPathValid(4095));
  EXPECT_TRUE(paths.isPathValid(4096));
  EXPECT_FALSE(paths.isPathValid(4101));
  EXPECT_EQ(paths.pathToStringNullable(XR_NULL_PATH), "<XR_NULL_PATH>");
  EXPECT_EQ(paths.pathToStringNullable(4099), "/user/gamepad");
}

TEST(PathManager, InputSourcesMapToTheirTopLevelPath) {
  PathManager paths;
  const XrPath source = paths.stringToPath("/user/hand/right/input/trigger");
  // Adding the text does not derive its top level path, though the text begins with it; the
  // mapping has to be made explicitly.
  EXPECT_EQ(paths.getTopLevelPathFromSource(source), XR_NULL_PATH);
  paths.mapInputSourceToTopLevel(source, "/user/hand/right");
  EXPECT_EQ(paths.getTopLevelPathFromSource(source), 4097u);
}

TEST(PathManager, ThreadsGetDistinctAtomsForDistinctTexts) {
  PathManager paths;
  // Sized before the threads start, and each thread writes only its own 100 slots, so the vector
  // needs no lock; the table is what the threads contend for.
  std::vector<XrPath> results(8 * 100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) results[t * 100 + i] = paths.stringToPath("/t/" + std::to_string(t * 100 + i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<XrPath>(results.begin(), results.end()).size(), results.size());
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(paths.pathToString(results[i]), "/t/" + std::to_string(i));
}

TEST(PathManager, PathFormat) {
  // Parts made of dots alone are refused, three dots included, while a dot beside other characters
  // is fine. The longest text accepted is 255 characters: the slash and 254 letters.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"/user/hand/left", true},
      {"", false},
      {"user/hand", false},
      {"/user/hand/", false},
      {"/user//hand", false},
      {"/User/hand", false},
      {"/user/ha nd", false},
      {"/user/./hand", false},
      {"/user/../hand", false},
      {"/user/.../hand", false},
      {"/user/hand/.", false},
      {"/user/hand/..", false},
      {"/user/.hidden/x", true},
      {"/user/a.b/c", true},
      {"/a-b_c.d/0-9", true},
      {"/", false},
      {"/" + std::string(254, 'a'), true},
      {"/" + std::string(255, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathManager::isPathFormatValid(c.text), c.valid) << '"' << c.text << '"';
  }
}

TEST(PathService, IsOneProcessWideTable) {
  PathManager* service = PathService::instance();
  EXPECT_EQ(service, PathService::instance());
  EXPECT_EQ(service->getTopLevelPath(TopLevelPathID::HandLeft), 4096u);
}

}  // namespace
}  // namespace tessaly
