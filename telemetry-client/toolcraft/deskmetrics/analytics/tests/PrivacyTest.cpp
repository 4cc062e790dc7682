// The privacy schema's digests and lookups, the manager's consent rules and
// its schema download against a loopback HTTPS server.
#include <cstdio>
#include <future>

#include "AnalyticsSupport.h"
#include "toolcraft/Devmetra/src/PrivacyCollectionManager.h"

using namespace analytics_test;

namespace {

// Python gets the text and the salt as two arguments and hashes their UTF-8 bytes joined, so the
// expected value owes nothing to the C++ code. Both stand between single quotes in a shell
// command, so neither may contain a single quote.
std::string pythonDigest(const std::string& text, const std::string& salt) {
  std::string cmd = "python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()+sys.argv[2].encode()).hexdigest())' '" +
                    text + "' '" + salt + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  char buffer[128] = {};
  std::string out;
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  // print ends its output with a newline, which has to go before the comparison with a bare hex
  // digest.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PrivacySchema, EventHashMatchesAnIndependentDigest) {
  for (auto [text, salt] : std::vector<std::pair<std::string, std::string>>{
           {"app_start", "s4lt"}, {"", ""}, {"-17", "pepper"}, {"Personalizationapp_startsalt", ""}, {"é", "ü"}}) {
    EXPECT_EQ(computeEventHash(text, salt), pythonDigest(text, salt)) << text << "/" << salt;
  }
  // Text and salt are joined without a separator, so both calls hash "abc" and must agree.
  EXPECT_EQ(computeEventHash("a", "bc"), computeEventHash("ab", "c"));
}

// A text that doesn't parse is recorded as a failure together with its content, but the value is
// still returned and the calling test goes on.
Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

// The smallest category number decides the setting. "click" has 3 and 9, so 3 gives ANALYTICS
// although 9 belongs to no setting; "odd" has 2 and 0, so 0 decides and the answer is empty
// although 2 alone would give ANALYTICS.
TEST(PrivacySchema, SettingsFollowTheSmallestCategoryAndTheSalt) {
  PrivacyCollectionSchema plain;
  plain.load(parse(R"({"settings_to_categories": {"ESSENTIAL": [1], "ANALYTICS": [2, 3]},
      "allowed_events": [{"identifier": "boot", "categories": [1]},
                         {"identifier": "click", "categories": [3, 9]},
                         {"identifier": "odd", "categories": [2, 0]},
                         {"identifier": "-5", "categories": [2]},
                         {"identifier": "none"}]})"));
  struct Case {
    std::string name;
    std::string setting;
  };
  for (const Case& c : std::vector<Case>{{"boot", "ESSENTIAL"}, {"click", "ANALYTICS"}, {"odd", ""}, {"none", ""},
                                         {"missing", ""}}) {
    EXPECT_EQ(plain.getBriscoEventSetting(c.name), c.setting) << c.name;
  }
  // Markers share the identifier list with names: the number -5 finds the entry "-5".
  EXPECT_EQ(plain.getZVQSetting(-5), "ANALYTICS");
  // The categories come back whole, including 9, which no setting lists.
  EXPECT_EQ(plain.getBriscoEventCategories("click"), (std::set<std::int32_t>{3, 9}));

  PrivacyCollectionSchema salted;
  // The entry holds the digest of "boot" and the salt, while the lookup below still passes the
  // plain name.
  salted.load(parse(R"({"salt": "NaCl", "digest_algorithm": "sha256", "capabilities": 4,
      "settings_to_categories": {"ESSENTIAL": [1]},
      "allowed_events": [{"identifier": ")" + computeEventHash("boot", "NaCl") + R"(", "categories": [1]},
                         {"identifier": "42", "categories": [1]}]})"));
  EXPECT_EQ(salted.getBriscoEventSetting("boot"), "ESSENTIAL");
  EXPECT_EQ(salted.getZVQSetting(42), "ESSENTIAL");  // markers stay plain below capability 8

  PrivacyCollectionSchema broken;
  // With a salt but no digest_algorithm, the plain identifier must not match.
  broken.load(parse(R"({"salt": "NaCl", "settings_to_categories": {"ESSENTIAL": [1]},
      "allowed_events": [{"identifier": "boot", "categories": [1]}]})"));
  EXPECT_EQ(broken.getBriscoEventSetting("boot"), "");
  PrivacyCollectionSchema wrong;
  // A category that is text instead of a number makes load throw rather than skip the entry.
  EXPECT_ANY_THROW(wrong.load(parse(R"({"allowed_events": [{"identifier": "x", "categories": ["a"]}]})")));
}

// A manager whose schema came from the test server.
class PrivacyManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startServer(); }
  // The worker must run the main queue before a test starts a download. The test's name serves as
  // its bucket on the server, which keeps the schemas of different tests apart; a slash in it
  // would add a level to the URL path, hence the underscore.
  void SetUp() override {
    queue_ = std::thread([] { asyncRun(); });
    session_ = std::make_shared<umz::session::Session>("tok-p", "", caFile());
    bucket_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : bucket_) {
      if (c == '/') c = '_';
    }
  }
  // The order matters: the session is torn down while the worker still runs, the flush gives
  // queued work up to 10 s (10,000,000 microseconds), and only then is the worker stopped and
  // joined. The cleanup comes last so that the next test begins with a fresh queue.
  void TearDown() override {
    session_->teardown();
    asyncFlush(10000000);
    asyncStop();
    queue_.join();
    session_.reset();
    asyncCleanup();
  }
  // Starts a download from mode and waits for the ready callback.
  std::unique_ptr<PrivacyCollectionManager> fetched(const std::string& mode, const std::string& schema = "{}") {
    // The schema has to be on the server before init starts the download.
    fetch("/put/" + bucket_, schema);
    PrivacySettings s;
    s.schemaBaseUrl = base(bucket_, mode);
    s.appId = 104937265108342ULL;
    // The lambda holds its own shared pointer, so it doesn't depend on the fixture's member.
    auto session = session_;
    s.session = [session] { return session; };
    auto m = std::make_unique<PrivacyCollectionManager>(s);
    std::promise<void> done;
    auto f = done.get_future();
    // A promise takes one value, so the ready callback may come at most once.
    m->init([&] { done.set_value(); });
    EXPECT_EQ(f.wait_for(90s), std::future_status::ready);
    return m;
  }

  std::thread queue_;
  std::shared_ptr<umz::session::Session> session_;
  std::string bucket_;
};

const char* kSchema = R"({"settings_to_categories": {"ESSENTIAL": [1], "ANALYTICS": [2]},
    "allowed_events": [{"identifier": "boot", "categories": [1]}, {"identifier": "click", "categories": [2]},
                       {"identifier": "perf", "categories": [2]}, {"identifier": "7", "categories": [1]},
                       {"identifier": "5", "categories": [2]}, {"identifier": "6", "categories": [2]}]})";

// The callback is expected in all five cases, failures included; isReady then tells them apart. A
// body that isn't JSON still ends ready, while valid JSON with a malformed categories field
// doesn't.
TEST_F(PrivacyManager, EveryDownloadOutcomeEndsReadyOrFailed) {
  struct Case {
    std::string mode;
    std::string body;
    bool ready;
  };
  for (const Case& c : std::vector<Case>{{"schema", kSchema, true},
                                         {"schema", "this is not json", true},
                                         {"schema", R"({"allowed_events": [{"categories": {"a": 1}}]})", false},
                                         {"s500", "", false},
                                         {"hang", "", false}}) {
    auto m = fetched(c.mode, c.body.empty() ? "{}" : c.body);
    EXPECT_EQ(m->isReady(), c.ready) << c.mode << " " << c.body;
  }
}

Json::Value batchOf(const std::vector<Json::Value>& events) {
  Json::Value b;
  b["message"]["app_ver"] = "1";
  // Set explicitly so that a batch without events carries an empty array, not null.
  b["message"]["data"] = Json::Value(Json::arrayValue);
  for (const auto& e : events) b["message"]["data"].append(e);
  return b;
}

// A negative marker leaves marker_id out, and withTime false leaves out the time.
Json::Value event(const std::string& name, int marker = -1, bool withTime = true) {
  Json::Value e;
  e["name"] = name;
  e["extra"] = Json::Value(Json::objectValue);
  e["extra"]["app_name"] = "App";
  if (marker >= 0) e["extra"]["marker_id"] = marker;
  if (withTime) e["time"] = 1.5;
  return e;
}

// Joins name and marker, so "perf" with marker 7 reads "perf7" and without one "perf".
std::vector<std::string> namesOf(const Json::Value& b) {
  std::vector<std::string> out;
  for (const auto& e : b["message"]["data"]) {
    out.push_back(e["name"].asString() + (e["extra"].isMember("marker_id") ? e["extra"]["marker_id"].asString() : ""));
  }
  return out;
}

// ESSENTIAL entries stay without consent, and "unknown" goes even with it because the schema lacks
// it. An event with a marker is judged by the marker: consent to "perf" keeps just the one
// without. The marker list {0} admits all markers the schema knows, so 5 and 6 stay but 9 goes; in
// {5, 0} the 0 no longer has that effect.
TEST_F(PrivacyManager, ConsentAndEssentialDecideWhatAFlushKeeps) {
  PrivacyCollectionManager idle;
  Json::Value untouched = batchOf({event("boot")});
  Json::Value copy = untouched;
  // A manager that was never initialised returns false and leaves the batch as it was.
  EXPECT_FALSE(idle.filterFlush(copy));
  EXPECT_EQ(copy, untouched);

  auto m = fetched("schema", kSchema);
  ASSERT_TRUE(m->isReady());
  struct Case {
    std::vector<std::string> brisco;
    std::vector<std::int32_t> zvq;
    std::vector<std::string> kept;
  };
  // The second "boot" has no time and is missing from all expected lists, though its name is
  // ESSENTIAL.
  Json::Value all = batchOf({event("boot"), event("click"), event("unknown"), event("boot", -1, false),
                             event("perf", 7), event("perf", 5), event("perf", 6), event("perf", 9), event("perf")});
  for (const Case& c : std::vector<Case>{
           {{}, {}, {"boot", "perf7"}},
           {{"click", "unknown"}, {}, {"boot", "click", "perf7"}},
           {{}, {0}, {"boot", "perf7", "perf5", "perf6"}},
           {{}, {5, 0}, {"boot", "perf7", "perf5"}},
           {{"perf"}, {}, {"boot", "perf7", "perf"}},
       }) {
    m->setBriscoConsentList(c.brisco);
    m->setZvqConsentList(c.zvq);
    // Waits without limit, so anything the two setters queued has run before the filter is asked.
    asyncFlush(0);
    Json::Value b = all;
    EXPECT_TRUE(m->filterFlush(b));
    EXPECT_EQ(namesOf(b), c.kept);
    EXPECT_EQ(b["message"]["app_ver"].asString(), "1");
  }
  // A batch without a data array passes unchanged and still counts as filtered.
  Json::Value noData;
  noData["message"]["seq"] = 3;
  Json::Value noDataCopy = noData;
  EXPECT_TRUE(m->filterFlush(noDataCopy));
  EXPECT_EQ(noDataCopy, noData);
  Json::Value none = batchOf({event("unknown")});
  EXPECT_TRUE(m->filterFlush(none));
  EXPECT_TRUE(none["message"]["data"].isArray());
  EXPECT_EQ(none["message"]["data"].size(), 0u);
  // After teardown the manager refuses to filter, as before its schema arrived.
  m->teardown();
  Json::Value after = all;
  EXPECT_FALSE(m->filterFlush(after));
}

}  // namespace
