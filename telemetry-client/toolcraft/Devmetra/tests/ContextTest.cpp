// The telemetry context through the facade: what the stored flags start,
// how flag and consent changes start and stop the watcher and the privacy
// filter and when the preference file is saved, and that opening and
// closing never wait without bound.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "DevmetraSupport.h"
#include "toolcraft/Devmetra/src/TelemetryContext.h"

using namespace devmetra_test;
namespace dm = OQX::Devmetra;
namespace fs = std::filesystem;

namespace {

class ContextTest : public SessionTest {
 protected:
  static void SetUpTestSuite() { startServer(); }

  fs::path prefFile(const std::string& app) const {
    return fs::path(dataDir()) / "Ombrix" / app / (app + ".json");
  }
  void storeFlags(const std::string& app, std::uint64_t flags) {
    fs::create_directories(prefFile(app).parent_path());
    std::ofstream(prefFile(app)) << "{\"feature_flags_version\": \"2.0\", \"feature_flags\": " << flags << "}";
  }
  Json::Value savedPreference(const std::string& app) {
    Json::Value v;
    Json::Reader().parse(readFile(prefFile(app)), v);
    return v;
  }
  dm::TelemetryContext& context() { return *dm::TelemetryContext::s_Context; }
  // Every regular file below the home folder, relative to the data folder.
  std::set<std::string> filesUnderHome() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dataDir()).string());
    }
    return out;
  }
};

const char* kSchema = R"({"settings_to_categories": {"ESSENTIAL": [1], "ANALYTICS": [2]},
    "allowed_events": [{"identifier": "boot", "categories": [1]}, {"identifier": "click", "categories": [2]}]})";

const char* kGaveUp = "The privacy filter did not become ready in time; going on without it.";

std::size_t threadsNamed(const std::string& name) {
  std::size_t n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST_F(ContextTest, StoredWatcherFlagsStartTheWatcherAndMaskZeroStopsItAndSaves) {
  storeFlags("WatchApp", 0x24);
  dm::startSession("WatchApp", "1", nullptr, settings());
  EXPECT_TRUE(context().adbWatcher().running());
  EXPECT_FALSE(context().adbWatcher().limited());
  EXPECT_FALSE(dm::preferenceCacheInvalid());
  // What the runtime does right after opening.
  EXPECT_EQ(dm::preferenceFeatures(0x5), 0x4u);
  EXPECT_TRUE(dm::preferenceUpdateFeatures(0));
  EXPECT_FALSE(context().adbWatcher().running());
  EXPECT_EQ(savedPreference("WatchApp")["feature_flags"].asUInt64(), 0u);
  dm::closeSession();
}

TEST_F(ContextTest, OnAFreshMachineMaskZeroSavesNothing) {
  dm::startSession("FreshApp", "1", nullptr, settings());
  EXPECT_TRUE(dm::preferenceCacheInvalid());
  EXPECT_FALSE(context().adbWatcher().running());
  EXPECT_FALSE(dm::preferenceUpdateFeatures(0));
  EXPECT_FALSE(dm::preferenceCacheInvalid());
  EXPECT_EQ(fs::file_size(prefFile("FreshApp")), 0u);
  dm::closeSession();
  EXPECT_EQ(fs::file_size(prefFile("FreshApp")), 0u);
}

// One change of the stored mask on an open session.
struct FlagCase {
  const char* name;
  std::uint64_t stored;
  std::uint64_t mask;        // stored through preferenceUpdateFeatures, or
  int consent;               // applied through updateAnalyticsConsent when >= 0
  bool answer;
  bool running;
  bool limited;
  std::uint64_t savedFlags;  // the file's "feature_flags" afterwards
};

TEST_F(ContextTest, FlagAndConsentChangesTable) {
  const FlagCase cases[] = {
      {"only the limit bit changes: the watcher keeps its mode", 0x20, 0x60, -1, true, true, false, 0x60},
      {"the watcher bit alone with the limit starts it limited", 0, 0x60, -1, true, true, true, 0x60},
      {"serials override the limit", 0, 0x64, -1, true, true, false, 0x64},
      {"the same mask again writes nothing", 0x10, 0x10, -1, false, false, false, 0x10},
      {"consent Full stores 0xE and starts the watcher unlimited", 0, 0, 2, true, true, false, 0xE},
      {"consent none stores the opt-out bit and stops the watcher", 0x24, 0, 0, true, false, false, 0x1},
      {"consent 3 changes nothing", 0x24, 0, 3, false, true, false, 0x24},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    storeFlags("FlagApp", c.stored);
    dm::startSession("FlagApp", "1", nullptr, settings());
    const bool answer = c.consent >= 0 ? dm::updateAnalyticsConsent(static_cast<dm::AnalyticsConsent>(c.consent))
                                       : dm::preferenceUpdateFeatures(c.mask);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(context().adbWatcher().running(), c.running);
    if (c.running) {
      EXPECT_EQ(context().adbWatcher().limited(), c.limited);
    }
    EXPECT_EQ(savedPreference("FlagApp")["feature_flags"].asUInt64(), c.savedFlags);
    dm::closeSession();
  }
}

TEST_F(ContextTest, AFailedSaveIsReported) {
  storeFlags("BlockedApp", 0);
  dm::Preference::setRetryPauseForTesting(std::chrono::milliseconds(5));
  dm::startSession("BlockedApp", "1", nullptr, settings());
  // A folder in place of the file: every save fails.
  fs::remove(prefFile("BlockedApp"));
  fs::create_directories(prefFile("BlockedApp"));
  EXPECT_FALSE(dm::preferenceUpdateFeatures(0x10));
  EXPECT_EQ(dm::preferenceFeatures(0x10), 0x10u);
  EXPECT_FALSE(dm::setBriscoConsentList({"click"}));
  fs::remove(prefFile("BlockedApp"));
  EXPECT_TRUE(dm::setBriscoConsentList({"click"}));
  EXPECT_EQ(savedPreference("BlockedApp")["consented_brisco_events"][0], "click");
  dm::closeSession();
}

TEST_F(ContextTest, EnablingThePrivacyFilterFlushesFirstThenFiltersBySchemaAndConsent) {
  fetch("/put/" + bucket_, kSchema);
  dm::startSession("PrivacyApp", "1", nullptr, settings());
  dm::Event("before").setExtra("n", 1);
  EXPECT_TRUE(dm::preferenceUpdateFeatures(0x10000000));
  ASSERT_NE(context().privacyCollectionManager(), nullptr);
  dm::Event("boot");
  dm::Event("click");
  dm::Event("unknown");
  EXPECT_TRUE(dm::setBriscoConsentList({"click"}));
  dm::closeSession();
  // "before" went out unfiltered; after it only what the schema and the
  // consent allow.
  EXPECT_EQ(namesOf(postedEvents(bucket_)), (std::vector<std::string>{"before", "boot", "click"}));
}

TEST_F(ContextTest, AStoredPrivacyFlagFiltersFromTheStartWithTheStoredConsentList) {
  fetch("/put/" + bucket_, kSchema);
  fs::create_directories(prefFile("StoredApp").parent_path());
  std::ofstream(prefFile("StoredApp")) << R"({"feature_flags_version": "2.0", "feature_flags": 268435456,
      "consented_brisco_events": ["click"]})";
  dm::startSession("StoredApp", "1", "boot", settings());
  dm::Event("click");
  dm::Event("unknown");
  dm::closeSession();
  EXPECT_EQ(namesOf(postedEvents(bucket_)), (std::vector<std::string>{"boot", "click"}));
}

TEST_F(ContextTest, ClearingThePrivacyFlagRemovesTheFilterSoLaterBatchesGoOut) {
  // The schema never comes: the filter never gets ready.
  storeFlags("UnfilteredApp", 0x10000000);
  dm::TelemetrySettings s = settings();
  s.privacySchemaBaseUrl = base(bucket_, "hang");
  s.privacyReadyWaitMillis = 300;
  dm::startSession("UnfilteredApp", "1", nullptr, s);
  dm::Event("held");
  StderrCapture err(home_ + "/stderr.txt");
  EXPECT_TRUE(dm::preferenceUpdateFeatures(0));
  // It stopped waiting rather than seeing the download end.
  EXPECT_TRUE(err.waitFor(kGaveUp));
  dm::Event("after");
  dm::flushEvents();
  EXPECT_TRUE(eventually([&] { return namesOf(postedEvents(bucket_)).size() == 2; }));
  dm::closeSession();
  EXPECT_EQ(namesOf(postedEvents(bucket_)), (std::vector<std::string>{"held", "after"}));
}

TEST_F(ContextTest, ClosingWhileTheFilterIsNotReadyIsBoundedAndKeepsTheEventsForTheNextRun) {
  storeFlags("LateApp", 0x10000000);
  dm::TelemetrySettings s = settings();
  s.privacySchemaBaseUrl = base(bucket_, "hang");
  s.privacyReadyWaitMillis = 300;
  dm::startSession("LateApp", "1", nullptr, s);
  dm::Event("held").setExtra("n", 7);
  {
    StderrCapture err(home_ + "/stderr.txt");
    dm::closeSession();
    EXPECT_TRUE(err.waitFor(kGaveUp));
  }
  EXPECT_TRUE(postedEvents(bucket_).empty());
  // The held batch waits in the disk cache ...
  std::vector<std::string> cached;
  for (const auto& f : fs::directory_iterator(logsDir(home_, "LateApp"))) {
    if (f.path().extension() == ".json") {
      for (const auto& n : cachedNames(f.path().string())) cached.push_back(n);
    }
  }
  EXPECT_EQ(cached, std::vector<std::string>{"held"});
  // ... and the next run without the filter sends it.
  storeFlags("LateApp", 0);
  dm::startSession("LateApp", "1", nullptr, settings());
  EXPECT_TRUE(eventually([&] { return namesOf(postedEvents(bucket_)) == std::vector<std::string>{"held"}; }));
  dm::closeSession();
}

TEST_F(ContextTest, ASessionReopensAfterClosingAndLeavesNoClientThreadOrStrayFile) {
  // The log worker writes to standard error: keep a copy to look for the token.
  auto err = std::make_unique<StderrCapture>(home_ + "/stderr.txt");
  storeFlags("ReopenApp", 0x2);  // a file log session: nothing may be written for it
  dm::startSession("ReopenApp", "1", "first_start", settings());
  EXPECT_EQ(context().fileLogSession().name(), "ReopenApp");
  dm::flushEvents();
  EXPECT_TRUE(eventually([&] { return postedEvents(bucket_).size() == 1; }));
  EXPECT_EQ(threadsNamed("SarvoCurlMultiP"), 1u);
  dm::closeSession("first_close");
  EXPECT_EQ(threadsNamed("SarvoCurlMultiP"), 0u);

  // A refused upload logs its error; the token still appears nowhere.
  dm::startSession("ReopenApp", "1", "second_start", settings("s500"));
  dm::closeSession("second_close");
  dm::startSession("ReopenApp", "1", "third_start", settings());
  dm::closeSession("third_close");
  EXPECT_EQ(threadsNamed("SarvoCurlMultiP"), 0u);

  EXPECT_TRUE(err->waitFor("Error uploading skelder logs"));
  const std::string log = err->text();
  err.reset();

  std::vector<std::string> names = namesOf(postedEvents(bucket_));
  // The refused batch went to the disk cache and out with the third run.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first_close", "first_start", "second_close", "second_start",
                                             "third_close", "third_start"}));
  EXPECT_EQ(log.find("tok-43"), std::string::npos);
  // Only the preference file and the machine id remain, and neither holds the token.
  const std::set<std::string> files = filesUnderHome();
  EXPECT_EQ(files, (std::set<std::string>{"Ombrix/ReopenApp/ReopenApp.json", "VexaXR/device_data/device_id.txt"}));
  for (const auto& f : files) EXPECT_EQ(readFile(dataDir() + "/" + f).find("tok-43"), std::string::npos) << f;
}

// The analytics core's flush handlers of one owner come and go through the
// dispatch queue, in order with the events and flushes queued around them.
TEST_F(ContextTest, FlushHandlersOfAnOwnerAreAddedAndRemovedInQueueOrder) {
  // Declared before the pipeline: a handler still registered counts the
  // passes of the teardown's last flush.
  int owner = 0;
  int passes = 0;
  Pipeline p(home_, "HandlerApp", quickSettings(base(bucket_, "ok")));
  p->runAnalytics();
  p.add("first");
  p->addFlushHandler([](Json::Value&) { return false; }, &owner);
  p->addFlushHandler([&](Json::Value&) { return ++passes, true; });
  p.add("held");
  p->flushEvents();
  // The first tick ran before either event was queued; the veto holds both.
  EXPECT_EQ(p.bufferedNames(), (std::vector<std::string>{"first", "held"}));
  EXPECT_TRUE(postedEvents(bucket_).empty());
  p->removeFlushHandlers(&owner);
  p->flushEvents();
  EXPECT_TRUE(eventually([&] { return p.bufferedNames().empty(); }));
  EXPECT_TRUE(eventually([&] { return namesOf(postedEvents(bucket_)).size() == 2; }));
  EXPECT_EQ(namesOf(postedEvents(bucket_)), (std::vector<std::string>{"first", "held"}));
  // The other owner's handler stayed and saw the last batch.
  EXPECT_GE(p.onQueue([&] { return passes; }), 1);
}

}  // namespace
