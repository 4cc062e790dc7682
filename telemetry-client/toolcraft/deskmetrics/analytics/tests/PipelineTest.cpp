// The event pipeline against a loopback HTTPS server: the exact message it
// posts, when it flushes, what happens to a batch that is held back or
// fails, and how the disk cache hands unsent events to a later run.
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <TestSupport.h>

#include "AnalyticsSupport.h"

using namespace analytics_test;

namespace {

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startServer(); }
  void SetUp() override {
    home_ = tempHome();
    bucket_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : bucket_) {
      if (c == '/') c = '_';
    }
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home_;
  std::string bucket_;
};

const char* kApp = "Pipeline Test App";

TEST_F(PipelineTest, TheMessageGoesOutInItsExactFormWithTheSessionToken) {
  struct Case {
    std::string token;
    Json::Value auth;
  };
  for (const Case& c : {Case{"tok-7", "OAuth tok-7"}, Case{"", Json::Value()}}) {
    std::string bucket = bucket_ + (c.token.empty() ? "_none" : "_tok");
    Pipeline p(home_, kApp, quickSettings(base(bucket, "ok")), c.token);
    p->runAnalytics();
    Json::Value extras;
    extras["zeta"] = 1;
    extras["app_name"] = "spoofed";
    extras["alpha"] = "x";
    p.add("first", extras);
    p.add("second");
    p->flushEvents();
    ASSERT_TRUE(eventually([&] { return posts(bucket).size() == 1; }));
    p.add("third");
    p->flushEvents();
    ASSERT_TRUE(eventually([&] { return posts(bucket).size() == 2; }));
    Json::Value all = posts(bucket);
    const Json::Value& post = all[0];
    EXPECT_EQ(post["path"].asString(), "/logging_client_events");
    EXPECT_EQ(post["auth"], c.auth);
    EXPECT_EQ(post["type"].asString(), "application/json");
    std::string body = post["body"].asString();
    // Compact, keys in ascending order, one trailing line feed.
    ASSERT_EQ(body.back(), '\n');
    EXPECT_EQ(body.find('\n'), body.size() - 1);
    EXPECT_EQ(body.rfind("{\"message\":{\"app_id\":1234567890123456,\"app_ver\":\"1.2.3\",\"data\":[", 0), 0u) << body;
    EXPECT_NE(body.find("{\"extra\":{\"alpha\":\"x\",\"app_name\":\"Pipeline Test App\",\"zeta\":1},\"name\":\"first\",\"time\":"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(",\"log_type\":\"client_event\",\"ombrix_access_token\":\"\",\"ombrix_userid\":\"0\",\"raw_client_time\":"),
              std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 12), "\"uid\":\"0\"}}\n");
    EXPECT_EQ(body.find("tok-7"), std::string::npos);
    Json::Value m;
    ASSERT_TRUE(Json::Reader().parse(body, m));
    const Json::Value& msg = m["message"];
    EXPECT_EQ(msg.getMemberNames(),
              (std::vector<std::string>{"app_id", "app_ver", "data", "device_id", "log_type", "ombrix_access_token",
                                        "ombrix_userid", "raw_client_time", "seq", "session_id", "time", "uid"}));
    EXPECT_EQ(msg["time"], msg["raw_client_time"]);
    EXPECT_EQ(msg["session_id"].asString().rfind("Pipeline_Test_App_", 0), 0u);
    ASSERT_EQ(msg["data"].size(), 2u);
    const Json::Value& e = msg["data"][0];
    EXPECT_TRUE(e["time"].isDouble());
    // Seconds with the microseconds in the fraction, taken near the build.
    double eventMicros = e["time"].asDouble() * 1e6;
    EXPECT_NEAR(eventMicros, msg["time"].asDouble(), 60e6);
    EXPECT_NE(std::fmod(e["time"].asDouble(), 1.0), 0.0);
    Json::Value second;
    Json::Reader().parse(all[1]["body"].asString(), second);
    EXPECT_GT(second["message"]["seq"].asUInt(), msg["seq"].asUInt());
    EXPECT_EQ(second["message"]["data"][0]["name"].asString(), "third");
  }
}

// The body is byte for byte what jsoncpp's compact writer makes of the
// message, whatever the extras hold, with and without a flush handler
// looking at the message.
TEST_F(PipelineTest, TheBodyIsTheCompactFormOfTheMessageForAnyExtras) {
  std::vector<Json::Value> table;
  {
    Json::Value keys;  // keys sorting on both sides of "app_name"
    for (const char* k : {"app", "app_nam", "app_name_x", "apple", "Zeta", "_", "", "\xc3\xa9"}) keys[k] = k;
    table.push_back(keys);
  }
  {
    Json::Value text;
    text["text"] = "quote \" back \\ tab \t nl \n ctl \x01 del \x7f e\xcc\x81 \xe2\x9c\x93 \xf0\x9f\x98\x80";
    text["slash"] = "a/b";
    text["nul"] = Json::Value(std::string("a\0b", 3));
    text["k\"ey\n"] = 1;
    table.push_back(text);
  }
  {
    Json::Value numbers;
    numbers["neg"] = -5;
    numbers["u64"] = Json::UInt64(18446744073709551615ULL);
    numbers["i64"] = Json::Int64(-9223372036854775807LL - 1);
    numbers["tenth"] = 0.1;
    numbers["huge"] = 1e300;
    numbers["tiny"] = -2.5e-310;
    numbers["whole"] = 3.0;
    numbers["yes"] = true;
    numbers["nil"] = Json::Value();
    numbers["arr"].append(1);
    numbers["arr"].append("x");
    numbers["arr"].append(Json::Value(Json::arrayValue));
    numbers["arr"].append(Json::Value(Json::objectValue));
    numbers["obj"]["b"] = 1;
    numbers["obj"]["a"]["c"].append(Json::Value());
    table.push_back(numbers);
  }
  {
    // Doubles of every shape: event times (microseconds over 1e6), whole
    // values that need ".0", exponents on both sides, the extremes.
    Json::Value doubles(Json::arrayValue);
    for (double d : {0.0, -0.0, 1.0, -1.5, 1e15, 1e16, 1e17, 123456789012345678.0, 1e21, 1e-5, 1.5e-5, 1e-4,
                     5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1765700000.0, 0.30000000000000004}) {
      doubles.append(d);
    }
    std::uint64_t micros = 1765700000000000ULL;
    for (int i = 0; i < 300; ++i) {
      micros += 1 + (micros * 2654435761ULL) % 999983ULL;
      doubles.append(static_cast<double>(micros) / 1000000.0);
    }
    table.push_back(Json::Value(Json::objectValue));
    table.back()["doubles"] = doubles;
  }
  {
    // Values between 1 and 2^53 with every spacing of their binary digits:
    // powers of two and ten and their neighbours, decimal ties (.25 at
    // sixteen digits), roundings that carry into a new digit, and random
    // bit patterns of every exponent.
    Json::Value doubles(Json::arrayValue);
    for (int e = 0; e <= 53; ++e) {
      double p = std::ldexp(1.0, e);
      for (double d : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300)}) {
        doubles.append(d);
        doubles.append(-d);
      }
    }
    for (double p = 1; p < 1e17; p *= 10) {
      for (double d : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), p - 0.5, p + 0.25}) doubles.append(d);
    }
    for (double d : {1234567890123456.25, 1234567890123456.75, 999999999999999.94, 9999999999999998.0,
                     99999999999999.992, 1.0000000000000002, 9.9999999999999982}) {
      doubles.append(d);
    }
    std::uint64_t state = 88172645463325252ULL;
    for (int i = 0; i < 4000; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::uint64_t bits = ((1023 + state % 53) << 52) | (state >> 12);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      doubles.append(d);
    }
    table.push_back(Json::Value(Json::objectValue));
    table.back()["more_doubles"] = doubles;
  }
  table.push_back(Json::Value());  // no extras at all
  {
    Json::Value spoofed;
    spoofed["app_name"] = "spoofed";
    spoofed["b"] = 2;
    table.push_back(spoofed);
  }
  table.push_back(Json::Value(Json::objectValue));

  // Without handlers the flush joins the elements written ahead of it and
  // writes the others itself: flushed at once (mostly the flush's own
  // writing) and after a pause (all written ahead).
  struct Variant {
    const char* name;
    bool withHandler;
    bool pause;
  };
  for (const Variant& v : {Variant{"plain", false, false}, Variant{"paused", false, true},
                           Variant{"handler", true, false}}) {
    SCOPED_TRACE(v.name);
    bool withHandler = v.withHandler;
    std::string bucket = bucket_ + "_" + v.name;
    std::string home = home_ + "/" + v.name;
    std::filesystem::create_directories(home);
    // Declared before the pipeline: the flush handler writes it until the
    // pipeline's teardown has run its last flush.
    Json::Value seen;
    Pipeline p(home, kApp, quickSettings(base(bucket, "ok")));
    if (withHandler) {
      p->addFlushHandler([&](Json::Value& m) {
        seen = m;
        return true;
      });
    }
    p->runAnalytics();
    for (std::size_t i = 0; i < table.size(); ++i) p.add("event " + std::to_string(i), table[i]);
    if (v.pause) std::this_thread::sleep_for(300ms);
    p->flushEvents();
    ASSERT_TRUE(eventually([&] { return posts(bucket).size() == 1; }));
    std::string body = posts(bucket)[0]["body"].asString();
    Json::Value message;
    ASSERT_TRUE(Json::Reader().parse(body, message));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(body, Json::FastWriter().write(withHandler ? seen : message));
#pragma GCC diagnostic pop
    const Json::Value& data = message["message"]["data"];
    ASSERT_EQ(data.size(), table.size());
    for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
      Json::Value expected = table[i];
      expected["app_name"] = kApp;
      EXPECT_EQ(data[i]["extra"], expected) << i;
      EXPECT_EQ(data[i]["name"].asString(), "event " + std::to_string(i));
    }
  }
}

TEST_F(PipelineTest, TeardownWaitsForAnExplicitFlushStillUnderWay) {
  // The server answers after a second; teardown starts at once. The upload
  // ends before the pipeline is gone, so its outcome never reaches a
  // destroyed pipeline, and the events are delivered, not lost.
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "slow")));
  p->runAnalytics();
  std::this_thread::sleep_for(100ms);  // the first, empty, flush is over
  for (int i = 0; i < 3; ++i) p.add("t" + std::to_string(i));
  p->flushEvents();
  p->prepareTeardown();
  EXPECT_EQ(postedNames(bucket_), (std::vector<std::string>{"t0", "t1", "t2"}));
  p.stop();
}

TEST_F(PipelineTest, WithoutASessionGivenTheSystemSessionCarriesTheUpload) {
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "ok")), "tok-9", /*systemSession=*/true);
  p->runAnalytics();
  p.add("only");
  p->flushEvents();
  ASSERT_TRUE(eventually([&] { return posts(bucket_).size() == 1; }));
  EXPECT_EQ(posts(bucket_)[0]["auth"].asString(), "OAuth tok-9");
}

TEST_F(PipelineTest, TheFirstTickFlushesAndThen129EventsFlushWhile128Wait) {
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "ok")));
  p.add("early");
  p->runAnalytics();
  ASSERT_TRUE(eventually([&] { return postedNames(bucket_) == std::vector<std::string>{"early"}; }));
  for (int i = 0; i < 128; ++i) p.add("e" + std::to_string(i));
  // Many ticks pass; 128 events are not enough to flush before the time.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.bufferedNames().size(), 128u);
  EXPECT_EQ(posts(bucket_).size(), 1u);
  p.add("e128");
  ASSERT_TRUE(eventually([&] { return posts(bucket_).size() == 2; }));
  auto names = postedNames(bucket_);
  ASSERT_EQ(names.size(), 130u);
  EXPECT_EQ(names[1], "e0");
  EXPECT_EQ(names.back(), "e128");
  EXPECT_TRUE(p.bufferedNames().empty());
}

TEST_F(PipelineTest, AVetoKeepsEveryEventBufferedAndCachedInOrder) {
  std::atomic<int> later{0};  // outlives the pipeline, whose teardown flushes
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "ok")));
  p->addFlushHandler([](Json::Value&) { return false; });
  p->addFlushHandler([&](Json::Value&) { return ++later, true; });
  p->runAnalytics();
  for (const char* n : {"a", "b", "c"}) p.add(n);
  p->flushEvents();
  p->flushEvents();
  std::vector<std::string> expected{"a", "b", "c"};
  EXPECT_EQ(p.bufferedNames(), expected);
  ASSERT_TRUE(eventually([&] { return cachedNames(p.cacheFile()) == expected; }));
  EXPECT_EQ(later.load(), 0);
  EXPECT_EQ(posts(bucket_).size(), 0u);
}

TEST_F(PipelineTest, AFailedUploadPutsTheBatchBackBehindNewerEvents) {
  telemetry_test::ScopedCapture capture;
  // A refused connection (a port nobody listens on) and a server error.
  int closed = 0;
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closed = ntohs(a.sin_port);
    ::close(s);
  }
  int run = 0;
  for (std::string url : {"https://127.0.0.1:" + std::to_string(closed), base(bucket_, "s500")}) {
    SCOPED_TRACE(url);
    // A home of its own, so that the first run's unsent events are no
    // leftovers of the second.
    std::string home = home_ + "/run" + std::to_string(run++);
    std::filesystem::create_directories(home);
    // The flush handler below reads this flag until the pipeline's teardown
    // has run its last flush, so it is declared before the pipeline.
    bool added = false;
    Pipeline p(home, kApp, quickSettings(url));
    // "c" is handed over while the flush is under way, before its post has
    // even started, so it is buffered before any failure comes back.
    p->addFlushHandler([&](Json::Value&) {
      if (!added) p.add("c");
      added = true;
      return true;
    });
    p->runAnalytics();
    p.add("a");
    p.add("b");
    p->flushEvents();
    ASSERT_TRUE(eventually([&] { return p.bufferedNames().size() == 3; }, 60s));
    EXPECT_EQ(p.bufferedNames(), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_FALSE(capture->waitFor("Error uploading skelder logs: ").empty());
    ASSERT_TRUE(eventually([&] { return cachedNames(p.cacheFile()).size() == 3; }));
  }
  EXPECT_GE(std::stoi(fetch("/refused/" + bucket_)), 1);
}

TEST_F(PipelineTest, APostThatCannotStartPutsItsBatchBack) {
  telemetry_test::ScopedCapture capture;
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "ok")));
  p.offerSession(false);
  p->runAnalytics();
  for (const char* n : {"a", "b", "c"}) p.add(n);
  p->flushEvents();
  EXPECT_FALSE(capture->waitFor("Error flushing buffer: no analytics session").empty());
  std::vector<std::string> held{"a", "b", "c"};
  EXPECT_EQ(p.bufferedNames(), held);
  // The disk cache holds the events that the failed start kept.
  ASSERT_TRUE(eventually([&] { return cachedNames(p.cacheFile()) == held; }));
  EXPECT_EQ(posts(bucket_).size(), 0u);
  p.add("d");
  p.offerSession(true);
  p->flushEvents();
  ASSERT_TRUE(eventually([&] { return posts(bucket_).size() == 1; }));
  EXPECT_EQ(postedNames(bucket_), (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(p.cacheFile()); }));
}

TEST_F(PipelineTest, ASecondStartReplacesTheTick) {
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "ok")));
  p->runAnalytics();
  // Started again with a tick that does not come round during the test:
  // the earlier, quick tick must be gone with it.
  p.onQueue([&] {
    umz::AnalyticsSettings slow = umz::Analytics::settings();
    slow.tickMicros = 3600LL * 1000000;
    umz::Analytics::configure(std::move(slow));
    p->runAnalytics();
    return 0;
  });
  for (int i = 0; i < 129; ++i) p.add("e" + std::to_string(i));
  // Time for many of the quick ticks, any of which would flush 129 events.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.bufferedNames().size(), 129u);
  EXPECT_EQ(posts(bucket_).size(), 0u);
  p->flushEvents();
  ASSERT_TRUE(eventually([&] { return posts(bucket_).size() == 1; }));
  EXPECT_EQ(postedNames(bucket_).size(), 129u);
}

TEST_F(PipelineTest, AServerThatNeverAnswersHitsTheFlushLimit) {
  telemetry_test::ScopedCapture capture;
  auto settings = quickSettings(base(bucket_, "hang"));
  settings.tickFlushLimitMicros = 400000;
  settings.teardownFlushLimitMicros = 400000;
  Pipeline p(home_, kApp, settings);
  p.add("stuck");
  p->runAnalytics();
  EXPECT_FALSE(capture->waitFor("Error uploading skelder logs: Timed out").empty());
  ASSERT_TRUE(eventually([&] { return p.bufferedNames() == std::vector<std::string>{"stuck"}; }));
}

TEST_F(PipelineTest, TheCacheFileGoesSoonAfterASuccessfulFlush) {
  auto settings = quickSettings(base(bucket_, "ok"));
  settings.cacheWriteMillis = 300;
  Pipeline p(home_, kApp, settings);
  p->runAnalytics();
  std::this_thread::sleep_for(100ms);  // the first, empty, flush
  p.add("kept");
  ASSERT_TRUE(eventually([&] { return cachedNames(p.cacheFile()) == std::vector<std::string>{"kept"}; }));
  p->flushEvents();
  auto start = Clock::now();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(p.cacheFile()); }));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  RecordProperty("cache_removed_after_ms", std::to_string(took));
  EXPECT_EQ(postedNames(bucket_), std::vector<std::string>{"kept"});
}

// Writes a leftover message of one run with the given event names.
void writeLeftover(const std::string& dir, const std::string& key, const std::vector<std::string>& names,
                   bool truncate = false) {
  std::filesystem::create_directories(dir);
  Json::Value data(Json::arrayValue);
  for (const auto& n : names) {
    Json::Value e;
    e["name"] = n;
    e["time"] = 1700000000.25;
    e["extra"]["app_name"] = "old";
    data.append(e);
  }
  Json::Value m;
  m["message"]["data"] = data;
  m["message"]["seq"] = 1;
  std::string text = Json::StyledWriter().write(m);
  if (truncate) text = text.substr(0, text.size() / 2);
  std::ofstream(dir + "/" + key + ".json") << text;
}

void setAgeDays(const std::string& path, int days) {
  timeval now{};
  gettimeofday(&now, nullptr);
  timeval times[2] = {now, now};
  times[0].tv_sec -= days * 86400L;
  times[1].tv_sec -= days * 86400L;
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST_F(PipelineTest, LeftoversAreSentUnlessTooOldBrokenOrNotAMessage) {
  std::string dir = logsDir(home_, kApp);
  writeLeftover(dir, "run_29", {"from29"});
  writeLeftover(dir, "run_31", {"from31"});
  writeLeftover(dir, "run_cut", {"cut1", "cut2"}, true);
  std::ofstream(dir + "/run_list.json") << "[1, 2, 3]\n";
  std::ofstream(dir + "/notes.txt") << "{}";
  setAgeDays(dir + "/run_29.json", 29);
  setAgeDays(dir + "/run_31.json", 31);
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "ok")));
  p->runAnalytics();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir + "/run_29.json"); }));
  EXPECT_FALSE(std::filesystem::exists(dir + "/run_31.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/run_cut.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/run_list.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(postedNames(bucket_), std::vector<std::string>{"from29"});
}

TEST_F(PipelineTest, AVetoedLeftoverStaysOnDisk) {
  std::string dir = logsDir(home_, kApp);
  writeLeftover(dir, "run_old", {"held"});
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "ok")));
  p->addFlushHandler([](Json::Value&) { return false; });
  p->runAnalytics();
  std::this_thread::sleep_for(500ms);  // many idle ticks, each a pass
  EXPECT_EQ(cachedNames(dir + "/run_old.json"), std::vector<std::string>{"held"});
  EXPECT_EQ(posts(bucket_).size(), 0u);
}

TEST_F(PipelineTest, ALeftoverWhoseUploadCannotStartStaysForALaterPass) {
  telemetry_test::ScopedCapture capture;
  std::string dir = logsDir(home_, kApp);
  writeLeftover(dir, "run_prev", {"l1", "l2"});
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "ok")));
  p.offerSession(false);
  p->runAnalytics();
  EXPECT_FALSE(capture->waitFor("Error uploading cached logs: no analytics session").empty());
  // Idle ticks keep trying while the upload cannot start; the file stays.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cachedNames(dir + "/run_prev.json"), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(posts(bucket_).size(), 0u);
  p.offerSession(true);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir + "/run_prev.json"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(postedNames(bucket_), (std::vector<std::string>{"l1", "l2"}));
}

// Child modes: the test program runs itself with one of these selected.
std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe"); }

pid_t spawnChild(const std::string& mode, const std::string& home, const std::string& url) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ANALYTICS_CHILD_HOME", home.c_str(), 1);
    setenv("ANALYTICS_CHILD_URL", url.c_str(), 1);
    setenv("ANALYTICS_CHILD_CA", ca()->caCert.c_str(), 1);
    std::string filter = "--gtest_filter=ChildMode." + mode;
    execl(selfPath().c_str(), "child", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST_F(PipelineTest, EventsOfAKilledRunAreSentByTheNextRun) {
  std::string dir = logsDir(home_, kApp);
  pid_t child = spawnChild("BufferUntilKilled", home_, "https://127.0.0.1:1");
  ASSERT_GT(child, 0);
  std::vector<std::string> expected{"k0", "k1", "k2", "k3", "k4"};
  std::string file;
  bool written = eventually(
      [&] {
        if (!std::filesystem::exists(dir)) return false;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
          if (entry.path().extension() == ".json" && cachedNames(entry.path()) == expected) {
            file = entry.path();
            return true;
          }
        }
        return false;
      },
      60s);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(written);
  ASSERT_TRUE(WIFSIGNALED(status));
  Pipeline p(home_, kApp, quickSettings(base(bucket_, "ok")));
  p->runAnalytics();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(file); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(postedNames(bucket_), expected);
}

TEST_F(PipelineTest, TwoRunsAtOnceNeverSendOneEventTwice) {
  std::string dir = logsDir(home_, kApp);
  std::vector<std::string> all;
  for (int f = 0; f < 40; ++f) {
    std::vector<std::string> names;
    for (int e = 0; e < 3; ++e) names.push_back("f" + std::to_string(f) + "e" + std::to_string(e));
    all.insert(all.end(), names.begin(), names.end());
    writeLeftover(dir, "old_" + std::to_string(f), names);
  }
  pid_t a = spawnChild("SendLeftovers", home_, base(bucket_, "ok"));
  pid_t b = spawnChild("SendLeftovers", home_, base(bucket_, "ok"));
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  auto names = postedNames(bucket_);
  std::sort(names.begin(), names.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names, all);
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// Only runs as a child of the tests above.
class ChildMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ANALYTICS_CHILD_HOME")) GTEST_SKIP() << "runs as a child process only";
    home_ = std::getenv("ANALYTICS_CHILD_HOME");
    url_ = std::getenv("ANALYTICS_CHILD_URL");
    caFile() = std::getenv("ANALYTICS_CHILD_CA");
  }
  std::string home_, url_;
};

TEST_F(ChildMode, BufferUntilKilled) {
  Pipeline p(home_, kApp, quickSettings(url_));
  p->runAnalytics();
  std::this_thread::sleep_for(200ms);  // the first, empty, flush
  for (int i = 0; i < 5; ++i) p.add("k" + std::to_string(i));
  std::this_thread::sleep_for(120s);
}

TEST_F(ChildMode, SendLeftovers) {
  std::string dir = logsDir(home_, kApp);
  Pipeline p(home_, kApp, quickSettings(url_));
  p->runAnalytics();
  eventually(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
          if (entry.path().extension() == ".json") return false;
        }
        return true;
      },
      60s);
  p.stop();
  std::_Exit(0);
}

}  // namespace
