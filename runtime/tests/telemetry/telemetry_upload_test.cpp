// Usage telemetry from a real application's side: Debian's hello_xr runs its
// frame loop on the built runtime through the real OpenXR loader in batch
// mode, with the upload endpoint at a loopback HTTPS server of the test (its
// own certificate authority in "telemetry/ca_file"). What the server receives
// depends on the consent; without an endpoint no analytics thread runs and
// nothing of the analytics client is written.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "toolcraft/deskmetrics/analytics/tests/AnalyticsSupport.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFrames = 40;
constexpr const char* kToken = "tessaly-test-token-6c1f";

struct HelloRun {
  int status = -1;
  bool timedOut = false;
  std::string output;
  std::set<std::string> threads;  // thread names seen while the frame loop ran
};

std::set<std::string> threadNames(pid_t pid) {
  std::set<std::string> names;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::string name = readFile(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// hello_xr in batch mode with `telemetry` as the configuration's "telemetry"
// object, held open on its input until the runtime ended kFrames frames.
HelloRun runHelloXr(const fs::path& home, const nlohmann::json& telemetry) {
  const fs::path config = home / "config.json";
  nlohmann::json document{{"use_batch_mode", true}, {"log_level", "verbose"}};
  if (!telemetry.is_null()) document["telemetry"] = telemetry;
  std::ofstream(config) << document.dump() << "\n";
  const Environment environment = loaderEnvironment(RUNTIME_MANIFEST, home, config.string());

  HelloRun run;
  const HeldOpenRun held = runHeldOpen(HELLO_XR_PATH, {"-g", "Vulkan2"}, environment, kFrames, 300s,
                                       [&run](pid_t pid) { run.threads = threadNames(pid); });
  run.status = held.status;
  run.timedOut = held.timedOut;
  run.output = held.output;
  return run;
}

struct Message {
  std::string name;   // "tessaly_message" or "tessaly_message_essential"
  std::string label;  // the event's label
  Json::Value extra;
};

// Every event the server received under the bucket, and the authorization lines of the posts.
std::vector<Message> received(const std::string& bucket, std::set<std::string>* authorizations = nullptr) {
  std::vector<Message> messages;
  for (const auto& post : analytics_test::posts(bucket)) {
    if (authorizations != nullptr) authorizations->insert(post["auth"].asString());
    Json::Value body;
    Json::Reader().parse(post["body"].asString(), body);
    for (const auto& event : body["message"]["data"]) {
      messages.push_back({event["name"].asString(), event["extra"]["event_label"].asString(), event["extra"]});
    }
  }
  return messages;
}

std::multiset<std::string> labelsOf(const std::vector<Message>& messages, const std::string& name) {
  std::multiset<std::string> labels;
  for (const auto& m : messages) {
    if (m.name == name) labels.insert(m.label);
  }
  return labels;
}

// A test that runs hello_xr against the loopback HTTPS server, whose posts it keeps under `bucket_`.
class TelemetryServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { analytics_test::startServer(); }

  void SetUp() override {
    if (!fs::exists(HELLO_XR_PATH)) GTEST_SKIP() << "hello_xr is not installed";
  }

  nlohmann::json telemetry(const nlohmann::json& consent) const {
    nlohmann::json value{{"endpoint", analytics_test::base(bucket_, "ok")},
                         {"privacy_endpoint", analytics_test::base(bucket_, "schema")},
                         {"app_id", "4242"},
                         {"access_token", kToken},
                         {"ca_file", analytics_test::caFile()}};
    if (!consent.is_null()) value["consent_full"] = consent;
    return value;
  }

  void expectCleanRun(const HelloRun& run) {
    ASSERT_FALSE(run.timedOut);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output.substr(
        run.output.size() > 4000 ? run.output.size() - 4000 : 0);
    EXPECT_EQ(run.output.find(kToken), std::string::npos) << "the token reached a log line";
  }

  std::string bucket_ = "hello";
};

class TelemetryUpload : public TelemetryServerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    TelemetryServerTest::SetUp();
    bucket_ = std::string("hello_") + GetParam();
  }
};

TEST_P(TelemetryUpload, WhatTheServerReceives) {
  const std::string mode = GetParam();
  const TempHome home("tessaly_telemetry_" + mode);
  ASSERT_FALSE(home.path().empty());
  const nlohmann::json consent = mode == "full" ? nlohmann::json(true)
                                 : mode == "anonymous" ? nlohmann::json(false)
                                                       : nlohmann::json();
  const HelloRun run = runHelloXr(home.path(), telemetry(consent));
  expectCleanRun(run);

  std::set<std::string> authorizations;
  const std::vector<Message> messages = received(bucket_, &authorizations);
  ASSERT_FALSE(messages.empty());
  for (const std::string& authorization : authorizations) {
    EXPECT_NE(authorization.find(kToken), std::string::npos) << authorization;
  }

  // Every message carries the ten common extras, and the machine id of the runtime's file.
  const std::string machineId = readFile(home.path() / ".local/share/VexaXR/device_data/device_id.txt");
  EXPECT_EQ(machineId.size(), 36u);
  for (const Message& m : messages) {
    SCOPED_TRACE(m.name + " " + m.label);
    for (const char* key : {"event_label", "session_duration", "client_event_time", "event_id", "internal_build",
                            "machine_id", "machine_os", "runtime_version", "session_id", "batch_mode"}) {
      EXPECT_TRUE(m.extra.isMember(key)) << key;
    }
    EXPECT_EQ(m.extra["machine_id"].asString(), machineId);
    EXPECT_EQ(m.extra["machine_os"].asString(), "Linux");
    EXPECT_EQ(m.extra["runtime_version"].asString(), "72");
    EXPECT_TRUE(m.extra["batch_mode"].asBool());
    EXPECT_EQ(m.extra.isMember("event_value"), m.name == "tessaly_message");
  }

  const std::multiset<std::string> essential = labelsOf(messages, "tessaly_message_essential");
  EXPECT_EQ(essential, (std::multiset<std::string>{"session_started", "instance_created", "instance_destroyed"}));
  // The analytics client's threads run while an endpoint is configured.
  EXPECT_TRUE(run.threads.count("SarvoCurlMultiP") + run.threads.count("LoggingOutputWo") > 0);
  const std::multiset<std::string> full = labelsOf(messages, "tessaly_message");
  if (mode != "full") {
    EXPECT_TRUE(full.empty());
    return;
  }
  EXPECT_EQ(full.count("session_started"), 1u);
  EXPECT_EQ(full.count("instance_created"), 1u);
  EXPECT_EQ(full.count("instance_destroyed"), 1u);
  // The commands counted over the run, added up from every commands rollup.
  std::map<std::string, std::uint64_t> calls;
  for (const Message& m : messages) {
    if (m.name == "tessaly_message" && m.label == "instance_created") {
      Json::Value value;
      Json::Reader().parse(m.extra["event_value"].asString(), value);
      EXPECT_EQ(value["application_name"].asString(), "HelloXR");
      EXPECT_EQ(value["engine_name"].asString(), "");
      EXPECT_EQ(value["batch_mode"].asBool(), true);
    }
    if (m.name == "tessaly_message" && m.label == "commands_rollup") {
      Json::Value value;
      Json::Reader().parse(m.extra["event_value"].asString(), value);
      for (const auto& name : value.getMemberNames()) calls[name] += value[name]["calls"].asUInt64();
    }
  }
  EXPECT_GE(calls["xrWaitFrame"], static_cast<std::uint64_t>(kFrames));
  EXPECT_GE(calls["xrEndFrame"], static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(calls["xrDestroyInstance"], 1u);
}

INSTANTIATE_TEST_SUITE_P(Consent, TelemetryUpload, ::testing::Values("full", "anonymous", "undecided"),
                         [](const auto& info) { return std::string(info.param); });

// A server that never answers, with the privacy filter's flag stored by an
// earlier run: the runtime clears the flag at start, which waits for the
// filter to be ready, and the last uploads wait at teardown; both waits are
// bounded, so hello_xr still runs and ends well before the run's deadline.
TEST_F(TelemetryServerTest, AServerThatNeverAnswersDoesNotHoldTheApplication) {
  const TempHome home("tessaly_telemetry_hang");
  ASSERT_FALSE(home.path().empty());
  const fs::path preferences = home.path() / ".local/share/Ombrix/Tessaly/Tessaly.json";
  fs::create_directories(preferences.parent_path());
  std::ofstream(preferences) << R"({"feature_flags_version": "2.0", "feature_flags": 268435456})" << "\n";
  nlohmann::json settings = telemetry(true);
  settings["endpoint"] = analytics_test::base("hang_uploads", "hang");
  settings["privacy_endpoint"] = analytics_test::base("hang_schema", "hang");
  const auto start = std::chrono::steady_clock::now();
  const HelloRun run = runHelloXr(home.path(), settings);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  expectCleanRun(run);
  EXPECT_LT(seconds.count(), 200) << "the waits are bounded well below the run's deadline";
  // The stored flag was cleared.
  EXPECT_EQ(readFile(preferences).find("268435456"), std::string::npos) << readFile(preferences);
}

TEST(TelemetryWithoutEndpoint, NoAnalyticsThreadAndNothingWritten) {
  if (!fs::exists(HELLO_XR_PATH)) GTEST_SKIP() << "hello_xr is not installed";
  const TempHome home("tessaly_telemetry_off");
  ASSERT_FALSE(home.path().empty());
  const HelloRun run = runHelloXr(home.path(), nlohmann::json{{"consent_full", true}});
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  ASSERT_FALSE(run.threads.empty()) << "the frame loop was never seen";
  EXPECT_EQ(run.threads.count("SarvoCurlMultiP"), 0u);
  EXPECT_EQ(run.threads.count("LoggingOutputWo"), 0u);
  const fs::path data = home.path() / ".local" / "share";
  EXPECT_FALSE(fs::exists(data / "Ombrix"));
  EXPECT_FALSE(fs::exists(data / "VexaXR" / "device_data"));
}

}  // namespace
}  // namespace tessaly::test
