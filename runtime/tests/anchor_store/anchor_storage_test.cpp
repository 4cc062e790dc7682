/*
 * Exercises the anchor file store on real JSON files: merging, erasing, unreadable content, failed
 * writes, and savers that run in parallel or are killed. An anchor is first made live in
 * AnchorService, then saved by uuid through AnchorStorageService, and the file is parsed again
 * here to see what landed. These services are singletons, so live anchors carry over between tests
 * in one process, while the AnchorStorage fixture gives each test its own folder. Tests that fork
 * make their anchors live beforehand, because a child works on its copy of the parent's memory.
 * Cloud requests, query results kept per session and the sharing client are covered as well.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../support/child_process.h"
#include "spatial_anchors/query/sim_anchor_query_results.h"
#include "spatial_anchors/sharing/sim_local_sharing_client.h"
#include "spatial_anchors/serializer/sim_anchor_parser.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "spatial_anchors/storage/sim_anchor_file_io.h"
#include "spatial_anchors/storage/sim_anchor_storage_service.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a distinct uuid from two small numbers: a fills the last two bytes, high byte first, and
// b fills byte 1. uuidOf(300, 2) has 0x02 in byte 1 and 0x01, 0x2c at the end, since 300 is
// 0x012c. The 0x40 in byte 0 keeps uuidOf(0) from being the nil uuid. Values of a above 65535 or b
// above 255 wrap round and would repeat uuids.
AnchorUuid uuidOf(unsigned a, unsigned b = 0) {
  AnchorUuid u{};
  u.data[0] = 0x40;
  u.data[1] = static_cast<std::uint8_t>(b);
  u.data[14] = static_cast<std::uint8_t>(a >> 8);
  u.data[15] = static_cast<std::uint8_t>(a);
  return u;
}

// A live anchor with a Locatable component at x.
void makeLive(const AnchorUuid& uuid, float x) {
  AnchorService* live = AnchorService::instance();
  live->createAnchorWithId(uuid);
  live->addComponentByType(uuid, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV);
  // SavesMergeAndEraseOnRealFiles calls makeLive twice for one uuid and expects the second x in
  // the file, so a repeated call has to overwrite the pose.
  live->updateComponent<LocatableComponent>(uuid, [x](LocatableComponent& c) {
    c.enabled = true;
    // Orientation comes first, here the identity quaternion with w last, then the position.
    c.pose = {{0, 0, 0, 1}, {x, 0, 0}};
  });
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Throws when the file is missing, is not valid JSON or has no "anchors" key;
// KilledWriterLeavesWholeFile depends on that. The set hides duplicates, so a test that cares
// about them must count the array itself.
std::set<std::string> anchorsIn(const fs::path& p) {
  const json doc = json::parse(slurp(p));
  std::set<std::string> out;
  for (const auto& a : doc.at("anchors")) out.insert(a.get<std::string>());
  return out;
}

std::string text(const AnchorUuid& u) { return utils::to_string(u); }

std::vector<fs::path> backupsIn(const fs::path& folder) {
  std::vector<fs::path> out;
  // A writer killed before it made the folder left no backups either.
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().find("_backup_") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

class AnchorStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs running side by side out of each
    // other's folders. Leftovers under the same name are removed before use.
    folder = fs::temp_directory_path() /
             ("tessaly_anchor_store_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The two folders in between are deliberately not made here, so a test that does not make them
    // itself leaves that to the first save.
    file = folder / "deep" / "er" / "anchors.json";
  }
  void TearDown() override {
    // The error_code overloads keep a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, ec);
    fs::remove_all(folder, ec);
  }
  AnchorStorageService* store() { return AnchorStorageService::instance(); }

  fs::path folder;
  fs::path file;
};

TEST_F(AnchorStorage, SavesMergeAndEraseOnRealFiles) {
  const AnchorUuid a = uuidOf(1), b = uuidOf(2);
  makeLive(a, 1.0f);
  makeLive(b, 2.0f);
  // The first save makes the folders.
  ASSERT_EQ(store()->saveToLocalJson(file, {a}), XR_SUCCESS);
  EXPECT_EQ(anchorsIn(file), (std::set<std::string>{text(a)}));
  const std::string first = slurp(file);
  // The file ends without a newline. anchorsIn has just parsed the same text, so it is not empty
  // and back() is valid.
  EXPECT_NE(first.back(), '\n');
  // A then B: both stay.
  ASSERT_EQ(store()->saveToLocalJson(file, {b}), XR_SUCCESS);
  EXPECT_EQ(anchorsIn(file), (std::set<std::string>{text(a), text(b)}));
  // The same anchor again: one entry with the newer pose.
  makeLive(a, 5.0f);
  ASSERT_EQ(store()->saveToLocalJson(file, {a}), XR_SUCCESS);
  const json doc = json::parse(slurp(file));
  EXPECT_EQ(doc["anchors"].size(), 2u);
  // Counting the matches catches a save that adds a second Locatable entry for A beside the old
  // one: seen would then be 2, or the old x of 1 would fail the comparison.
  int seen = 0;
  for (const auto& e : doc["components"]["Locatable"]) {
    if (e["anchor"] == text(a)) {
      EXPECT_EQ(e["pose"]["position"]["x"].get<double>(), 5.0);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 1);
  // Erasing an unknown uuid keeps the anchors; erasing A removes it everywhere.
  ASSERT_EQ(store()->eraseFromLocalJson(file, {uuidOf(99)}), XR_SUCCESS);
  EXPECT_EQ(anchorsIn(file), (std::set<std::string>{text(a), text(b)}));
  ASSERT_EQ(store()->eraseFromLocalJson(file, {a}), XR_SUCCESS);
  EXPECT_EQ(anchorsIn(file), (std::set<std::string>{text(b)}));
  EXPECT_EQ(slurp(file).find(text(a)), std::string::npos);
  // The nil uuid is never written.
  ASSERT_EQ(store()->saveToLocalJson(file, {AnchorUuid{}}), XR_SUCCESS);
  EXPECT_EQ(anchorsIn(file), (std::set<std::string>{text(b)}));
  // No save or erase so far met content it could not read, so nothing may have been set aside.
  EXPECT_TRUE(backupsIn(file.parent_path()).empty());
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_TRUE(e.path() == file || e.path().extension() == ".lock") << e.path();
  }
}

TEST_F(AnchorStorage, ExistingFileContentsTable) {
  const AnchorUuid a = uuidOf(3);
  const AnchorUuid kept = uuidOf(4);
  makeLive(a, 1.0f);
  struct Row {
    const char* name;
    std::string content;
    // When true, the save must leave the old bytes unchanged in exactly one "_backup_" file beside
    // the new one.
    bool keptAside;
    std::set<std::string> after;
  };
  // The kept anchor is named only in a Storable component, yet it is expected in "anchors" after
  // the save.
  const std::string withComment = "// saved by hand\n{\"anchors\": [], \"components\": {\"Storable\": [{\"anchor\": \"" +
                                  text(kept) + "\", /* x */ \"enabled\": true}]}}";
  // null, {} and [] count as an empty store and leave no backup. The last row is valid JSON, but
  // it is set aside just like text that does not parse.
  const std::vector<Row> rows = {
      {"null", "null", false, {text(a)}},
      {"empty object", "{}", false, {text(a)}},
      {"empty array", "[]", false, {text(a)}},
      {"comments dropped", withComment, false, {text(a), text(kept)}},
      {"not JSON", "this is not json", true, {text(a)}},
      {"truncated", withComment.substr(0, withComment.size() / 2), true, {text(a)}},
      {"rejected by the reader", "{\"anchors\": []}", true, {text(a)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with an empty folder, so the backups counted below are its own.
    fs::remove_all(folder / "deep");
    fs::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary) << row.content; }
    // A query never changes a file.
    store()->queryLocalJson(nullptr, "", file);
    EXPECT_EQ(slurp(file), row.content);
    ASSERT_EQ(store()->saveToLocalJson(file, {a}), XR_SUCCESS);
    EXPECT_EQ(anchorsIn(file), row.after);
    EXPECT_EQ(slurp(file).find("//"), std::string::npos);
    const auto backups = backupsIn(file.parent_path());
    // Must be an ASSERT, because backups[0] is read below.
    ASSERT_EQ(backups.size(), row.keptAside ? 1u : 0u);
    if (row.keptAside) {
      EXPECT_EQ(slurp(backups[0]), row.content);
    }
  }
}

TEST_F(AnchorStorage, WriteFailuresAreReported) {
  EXPECT_EQ(store()->saveToLocalJson("", {uuidOf(5)}), XR_ERROR_RUNTIME_FAILURE);
  EXPECT_EQ(store()->eraseFromLocalJson("", {uuidOf(5)}), XR_ERROR_RUNTIME_FAILURE);
  // A folder that cannot be made: its parent is a file.
  { std::ofstream(folder / "plain") << "x"; }
  EXPECT_EQ(store()->saveToLocalJson(folder / "plain" / "anchors.json", {uuidOf(5)}), XR_ERROR_RUNTIME_FAILURE);
  // The checks above do not depend on permissions and have already run for root as well; only the
  // read-only folder cases are skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::create_directories(folder / "ro");
  // Without the write bit, the folder can be entered and listed but nothing can be created in it.
  // The first save below fails on making its file, the second on making its subfolder.
  fs::permissions(folder / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(store()->saveToLocalJson(folder / "ro" / "anchors.json", {uuidOf(5)}), XR_ERROR_RUNTIME_FAILURE);
  EXPECT_EQ(store()->saveToLocalJson(folder / "ro" / "sub" / "anchors.json", {uuidOf(5)}), XR_ERROR_RUNTIME_FAILURE);
}

// A live anchor whose pose is not finite cannot be written so that it reads
// back: the save fails and the file keeps what it held.
TEST_F(AnchorStorage, ASaveThatCannotBeReadBackLeavesTheFile) {
  const AnchorUuid good = uuidOf(6), bad = uuidOf(7);
  makeLive(good, 1.0f);
  ASSERT_EQ(store()->saveToLocalJson(file, {good}), XR_SUCCESS);
  const std::string before = slurp(file);
  // JSON has no notation for infinity, so this pose cannot survive a write and a read.
  makeLive(bad, std::numeric_limits<float>::infinity());
  EXPECT_EQ(store()->saveToLocalJson(file, {bad}), XR_ERROR_RUNTIME_FAILURE);
  EXPECT_EQ(slurp(file), before);
}

TEST_F(AnchorStorage, ConcurrentSavesAllLand) {
  std::vector<std::thread> threads;
  std::set<std::string> expected;
  // All anchors are made live before any thread starts, so the threads compete over the file
  // alone.
  for (unsigned i = 0; i < 32; ++i) {
    makeLive(uuidOf(100 + i), static_cast<float>(i));
    expected.insert(text(uuidOf(100 + i)));
  }
  for (unsigned i = 0; i < 32; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { EXPECT_EQ(store()->saveToLocalJson(file, {uuidOf(100 + i)}), XR_SUCCESS); });
  }
  for (auto& t : threads) t.join();
  // Each save has to add its anchor to what the others wrote. One that worked from an outdated
  // read of the file would drop another thread's anchor and make this set smaller than 32.
  EXPECT_EQ(anchorsIn(file), expected);
}

TEST_F(AnchorStorage, AsyncRequestsCompleteOnce) {
  // The callbacks hold references to these counters on the test's stack, hence the wait for the
  // workers at the end.
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  // Nothing configured here for the cloud: every cloud request fails once.
  store()->saveAnchorsToCloud(nullptr, 7, {uuidOf(1), uuidOf(2)}, [&](const SaveAnchorsResult& r) {
    EXPECT_EQ(r.requestId, 7u);
    EXPECT_EQ(r.uuids.size(), 2u);
    // failures is raised before calls. The loop below waits on calls, so once it reads 2, both
    // failures have been counted.
    if (r.result == XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV) ++failures;
    ++calls;
  });
  AnchorQueryFilterData group;
  group.groupUuid = uuidOf(9);
  store()->queryAnchorsFromCloud(nullptr, 8, AnchorQueryFilter::ConstructFilter(group),
                                 [&](const QueryAnchorsResult& r) {
                                   EXPECT_TRUE(r.uuids.empty());
                                   if (r.result == XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV) ++failures;
                                   ++calls;
                                 });
  // Waits at most about 5 seconds, in steps of 10 ms.
  for (int i = 0; i < 500 && calls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(failures, 2);
  // A worker may still be counted just after its callback has returned, so this needs a wait of
  // its own.
  for (int i = 0; i < 500 && store()->workersInFlight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(store()->workersInFlight(), 0);
}

TEST_F(AnchorStorage, QueryReadsSceneThenAnchorFileOnce) {
  const AnchorUuid a = uuidOf(200), b = uuidOf(201), c = uuidOf(202);
  const fs::path scene = folder / "scene.json";
  // Makes a document whose anchors are named only by their Storable components, in the order
  // given.
  const auto storable = [](std::initializer_list<AnchorUuid> list) {
    json doc = {{"anchors", json::array()}, {"components", {{"Storable", json::array()}}}};
    for (const auto& u : list) doc["components"]["Storable"].push_back({{"anchor", text(u)}, {"enabled", true}});
    return doc.dump();
  };
  { std::ofstream(scene) << storable({b, a}); }
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << storable({a, c}); }
  // The scene lists b before a, and a is in both files, yet the answer is a, b, c: ordered by
  // uuid, with a once.
  EXPECT_EQ(store()->queryLocalJson(nullptr, scene, file), (std::vector<AnchorUuid>{a, b, c}));
  AnchorQueryFilterData only;
  only.uuids = {c};
  EXPECT_EQ(store()->queryLocalJson(AnchorQueryFilter::ConstructFilter(only), scene, file), std::vector<AnchorUuid>{c});
  // A missing scene file still lets the anchor file answer.
  EXPECT_EQ(store()->queryLocalJson(nullptr, folder / "missing.json", file), (std::vector<AnchorUuid>{a, c}));
  // c stood only in the anchor file, so finding it registered shows that the query also brings
  // what it reads into AnchorService.
  EXPECT_TRUE(AnchorService::instance()->isRegistered(c));
}

// What forked savers are doing, in memory shared with them: the save each
// is in and how many it has finished.
struct SaverProgress {
  // Index of the save under way, or -1 before the first and after the last.
  std::atomic<int> saving{-1};
  // Goes up after each save returns, whether it succeeded or not, so it measures movement and not
  // success.
  std::atomic<int> done{0};
};

// Every thread's stack of a process, from gdb (installed with the build's
// dependencies), or the kernel's word for where each thread waits.
std::string stacksOf(pid_t pid) {
  const std::string p = std::to_string(pid);
  std::string text;
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    const std::string command = "/usr/bin/gdb -p " + p +
                                " -batch -nx -q -ex 'set pagination off' -ex 'thread apply all bt 30' 2>&1";
    if (FILE* gdb = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof(buffer), gdb)) > 0) text.append(buffer, n);
      ::pclose(gdb);
    }
  }
  // A line with "#0" is the top frame of a stack. Without one, gdb was absent or could not show
  // the threads, and the kernel's wait channels are appended to whatever gdb printed.
  if (text.find("#0") != std::string::npos) return text;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + p + "/task", ec)) {
    text += "thread " + task.path().filename().string() + " waits in " + slurp(task.path() / "wchan") + "\n";
  }
  return text;
}

// Forked children save in a loop; no save of either is lost. Each save
// syncs the file and its folder to disk under the file's lock, so on a busy
// disk a save can take seconds and the other saver waits for the lock all
// that time: slow, but moving. The savers are judged stuck only when no save
// of either has finished for a long while (a lock that stays held, a save
// that never returns); then each one still running is reported with what it
// was doing, and killed.
TEST_F(AnchorStorage, TwoProcessesSavingLoseNothing) {
  constexpr unsigned kEach = 200;
  // Both sets are made live before the fork, since each child sees only its own copy of
  // AnchorService. The second argument matches the child's number, 1 or 2, so the savers never
  // share a uuid.
  for (unsigned i = 0; i < kEach; ++i) {
    makeLive(uuidOf(i, 1), 1.0f);
    makeLive(uuidOf(i, 2), 2.0f);
  }
  // Ordinary memory is copied at fork, and the parent would never see the children's counts. A
  // shared mapping stays common to all three processes.
  void* shared = ::mmap(nullptr, 2 * sizeof(SaverProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* progress = static_cast<SaverProgress*>(shared);
  // The mapping starts as zero bytes, but saving has to begin at -1, so the objects are
  // constructed in place.
  for (int c = 0; c < 2; ++c) new (&progress[c]) SaverProgress();
  std::vector<pid_t> children;
  for (unsigned child = 1; child <= 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SaverProgress& mine = progress[child - 1];
      // A failed gtest check inside the child would not count in the parent, so failures are
      // tallied here and passed on through the exit status.
      int bad = 0;
      for (unsigned i = 0; i < kEach; ++i) {
        mine.saving = static_cast<int>(i);
        if (AnchorStorageService::instance()->saveToLocalJson(file, {uuidOf(i, child)}) != XR_SUCCESS) ++bad;
        mine.done = static_cast<int>(i + 1);
      }
      mine.saving = -1;
      ::_exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // On a disk busy with other writes one sync of a save can take seconds
  // (a save syncs twice); half a minute without any finished save is no
  // longer slowness.
  const auto stall = test::kSanitizerSlowdown * std::chrono::seconds(30);
  const auto finishedSaves = [&] { return progress[0].done.load() + progress[1].done.load(); };
  int lastFinished = finishedSaves();
  auto lastProgress = std::chrono::steady_clock::now();
  std::vector<bool> ended(children.size(), false);
  while (std::count(ended.begin(), ended.end(), false) > 0) {
    for (std::size_t c = 0; c < children.size(); ++c) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs. An ended child must not be
      // waited for again, since its id is no longer ours.
      if (ended[c] || ::waitpid(children[c], &status, WNOHANG) != children[c]) continue;
      ended[c] = true;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "saver " << c + 1 << " ended with " << status;
    }
    const auto now = std::chrono::steady_clock::now();
    // A finished save of either child restarts the clock for both, because one may just be waiting
    // for the other's lock. If the sum goes from 57 to 58, the full stall time is allowed again.
    if (const int finished = finishedSaves(); finished != lastFinished) {
      lastFinished = finished;
      lastProgress = now;
    } else if (now - lastProgress >= stall) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::size_t c = 0; c < children.size(); ++c) {
    if (ended[c]) continue;
    // The stacks have to be taken while the process still lives, so the report comes before the
    // kill.
    ADD_FAILURE() << "saver " << c + 1 << " (pid " << children[c] << ") has not ended: it is in save "
                  << progress[c].saving.load() << " with " << progress[c].done.load() << " of " << kEach
                  << " done, and no save of either saver has finished for "
                  << std::chrono::duration_cast<std::chrono::seconds>(stall).count() << " s; its threads:\n"
                  << stacksOf(children[c]);
    ::kill(children[c], SIGKILL);
    ::waitpid(children[c], nullptr, 0);
  }
  ::munmap(shared, 2 * sizeof(SaverProgress));
  // Checked only after the mapping is released, because a failed ASSERT leaves the test at once.
  // The count below makes sense only if both savers ended by themselves.
  ASSERT_TRUE(std::count(ended.begin(), ended.end(), false) == 0);
  // 2 * 200 = 400 distinct anchors.
  EXPECT_EQ(anchorsIn(file).size(), 2 * kEach);
}

// A child saving in a loop killed at random moments: the file always parses
// and holds every anchor whose save had completed.
TEST_F(AnchorStorage, KilledWriterLeavesWholeFile) {
  constexpr unsigned kCount = 400;
  for (unsigned i = 0; i < kCount; ++i) makeLive(uuidOf(i, 3), 1.0f);
  const fs::path progress = folder / "progress";
  // The fixed seed repeats the same delays in each run, though where in a save the kill lands
  // still depends on timing.
  std::mt19937 random(12345);
  unsigned next = 0;
  for (int round = 0; round < 8 && next < kCount; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = next; i < kCount; ++i) {
        if (AnchorStorageService::instance()->saveToLocalJson(file, {uuidOf(i, 3)}) != XR_SUCCESS) ::_exit(1);
        // Completed saves are recorded after they returned.
        std::ofstream(progress, std::ios::app) << i << "\n";
      }
      ::_exit(0);
    }
    // Between 5 and 44 ms, so that different rounds interrupt different stages of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The progress file is appended to across rounds, so this holds the completed saves of earlier
    // rounds too.
    std::set<unsigned> done;
    {
      std::ifstream in(progress);
      unsigned i = 0;
      while (in >> i) done.insert(i);
    }
    // No file means that no save has completed yet, so none may be recorded. The next round starts
    // from the same index.
    if (!fs::exists(file)) {
      EXPECT_TRUE(done.empty());
      continue;
    }
    std::set<std::string> held;
    ASSERT_NO_THROW(held = anchorsIn(file)) << "round " << round;
    // Only recorded saves are required. The file may hold one more, when the kill fell between the
    // save and its record.
    for (unsigned i : done) EXPECT_EQ(held.count(text(uuidOf(i, 3))), 1u) << i;
    // If 0 to 11 are recorded, the next child starts at 12. That save may already be in the file,
    // and repeating it does no harm because saves merge.
    if (!done.empty()) next = *done.rbegin() + 1;
  }
  // A backup would mean that a later save had found the file unreadable after a kill.
  EXPECT_TRUE(backupsIn(file.parent_path()).empty());
}

TEST(AnchorQueryResults, KeyedBySessionAndRequest) {
  AnchorQueryResultsService* results = AnchorQueryResultsService::instance();
  // Both sessions carry the null handle and use request id 1, so only the session objects
  // themselves can tell their results apart.
  auto s1 = std::make_shared<XrSessionData>(XR_NULL_HANDLE);
  auto s2 = std::make_shared<XrSessionData>(XR_NULL_HANDLE);
  const AnchorUuid a = uuidOf(1), b = uuidOf(2);
  results->watchSession(s1);
  EXPECT_FALSE(results->hasQuery(s1, 1));
  EXPECT_TRUE(results->retrieveByRequestId(s1, 1).empty());
  // Results for one request are appended without removing duplicates: {a} and then {a, b} give a,
  // a, b. Reading them twice gives the same list, so retrieval does not consume it.
  results->addQueryResult(s1, 1, {a});
  results->addQueryResult(s1, 1, {a, b});
  // An empty result still registers the request: hasQuery is true although nothing can be
  // retrieved.
  results->addQueryResult(s2, 1, {});
  EXPECT_EQ(results->retrieveByRequestId(s1, 1), (std::vector<AnchorUuid>{a, a, b}));
  EXPECT_EQ(results->retrieveByRequestId(s1, 1), (std::vector<AnchorUuid>{a, a, b}));
  EXPECT_TRUE(results->hasQuery(s2, 1));
  EXPECT_TRUE(results->retrieveByRequestId(s2, 1).empty());
  EXPECT_TRUE(results->removeQuery(s2, 1));
  EXPECT_FALSE(results->removeQuery(s2, 1));
  results->onDestroyHandle(s1);  // what the session's destroy sequence calls
  EXPECT_FALSE(results->hasQuery(s1, 1));
}

TEST(LocalSharingClient, FixedAnswersAndBinding) {
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Asking with a null session returns the client but does not bind it; boundByEmpty records that
  // before a real session is passed.
  LocalSharingClientService* client = LocalSharingClientService::instance(nullptr);
  const bool boundByEmpty = client->isBound();
  auto session = std::make_shared<XrSessionData>(XR_NULL_HANDLE);
  auto other = std::make_shared<XrSessionData>(XR_NULL_HANDLE);
  LocalSharingClientService::instance(session);
  LocalSharingClientService::instance(session);
  LocalSharingClientService::instance(other);
  const XrResult saved = client->saveSpaces({uuidOf(1), uuidOf(2)});
  const auto group = client->getAnchorsSharedWithGroup(uuidOf(3));
  const auto sessions = client->getColocationSessions();
  std::vector<LocalSharingClientService::QueryResultAnchor> found;
  const XrResult queried = client->querySpaces({}, found);
  const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_FALSE(boundByEmpty);
  EXPECT_TRUE(client->isBound());
  // Three calls with two different sessions log this line once, so only the first binding reports
  // it.
  EXPECT_EQ(count(log, "Local Sharing Client Library is not available. SessionState: 0"), 1u) << log;
  EXPECT_EQ(saved, XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV);
  EXPECT_NE(log.find("AnchorIDs:  " + text(uuidOf(1)) + " " + text(uuidOf(2)) + ". "), std::string::npos) << log;
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error(), XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV);
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error(), XR_ERROR_FUNCTION_UNSUPPORTED);
  EXPECT_EQ(queried, XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV);
  EXPECT_TRUE(found.empty());
  // This drops the test's only reference to the session. The client turning unbound shows that it
  // does not keep the session alive, and that the later call with other, which still exists, did
  // not take over the binding.
  session.reset();
  EXPECT_FALSE(client->isBound());
}

}  // namespace
}  // namespace tessaly
