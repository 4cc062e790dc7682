// The anchor request commands through Debian's OpenXR loader: our client
// application runs its tables against the built runtime in batch mode, on a
// Vulkan session, with ambrel serving the bundled room or stopped.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "port_check.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// ambrel serving the bundled room on 127.0.0.1:33792 as a child process.
class Server {
 public:
  Server() {
    log_ = fs::temp_directory_path() / ("anchor_requests_ambrel_" + std::to_string(::getpid()) + ".log");
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* out = std::fopen(log_.c_str(), "w");
      if (out != nullptr) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      ::execl(AMBREL_PATH, AMBREL_PATH, AMBREL_SCENE, "--port", "33792", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1500 && !ready_; ++i) {
      ready_ = test::readFile(log_).find("Server started on 127.0.0.1:33792") != std::string::npos;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove(log_, ec);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  fs::path log_;
  bool ready_ = false;
};

// The runtime in each client reaches the server on the fixed port, or
// expects nothing there.
class AnchorRequestsThroughLoader : public ::testing::Test {
 protected:
  void SetUp() override { TESSALY_ASSERT_PORT_FREE(33792); }
};

struct ClientOutput {
  test::ChildResult child;
  std::string all() const { return child.out + child.err; }
};

// The client in `mode` with a core configuration holding `settings` (JSON members).
class ClientRun {
 public:
  // The anchor file is the shipped default unless `anchorFile` is false (no setting at all).
  explicit ClientRun(const std::string& settings, bool anchorFile = true) : home_("tessaly_anchor_requests") {
    config_ = home_.path() / "sim_core_configuration.json";
    std::ofstream(config_) << R"({"use_batch_mode": true, "log_level": "info", "device_profile": "Vexa Lumo 3")"
                           << (anchorFile ? R"(, "app_anchor_data": "app_anchors.json")" : "")
                           << (settings.empty() ? "" : ", " + settings) << "}";
  }
  ClientOutput run(const std::vector<std::string>& arguments) const {
    return {test::runChild(ANCHOR_REQUESTS_CLIENT_PATH, arguments,
                           test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), config_.string()))};
  }
  fs::path anchorFile() const { return home_.persistDir() / "app_anchors.json"; }
  const test::TempHome& home() const { return home_; }

 private:
  test::TempHome home_;
  fs::path config_;
};

void expectClean(const ClientOutput& run, const std::vector<std::string>& lines) {
  ASSERT_TRUE(WIFEXITED(run.child.status)) << run.all();
  EXPECT_EQ(WEXITSTATUS(run.child.status), 0) << run.all();
  EXPECT_EQ(run.child.out.find("FAILED"), std::string::npos) << run.child.out;
  for (const std::string& line : lines) {
    EXPECT_NE(run.all().find(line), std::string::npos) << line << "\n" << run.all();
  }
}

// The lines appear in this order in one of the child's streams.
void expectInOrder(const ClientOutput& run, const std::vector<std::string>& lines) {
  const std::string& stream = run.child.out.find(lines.front()) != std::string::npos ? run.child.out : run.child.err;
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = stream.find(line, at);
    EXPECT_NE(found, std::string::npos) << "in order: " << line << "\n" << stream;
    if (found == std::string::npos) return;
    at = found + line.size();
  }
}

TEST_F(AnchorRequestsThroughLoader, QueriesOfTheServedRoom) {
  Server server;
  ASSERT_TRUE(server.ready());
  ClientRun client("");
  const ClientOutput run = client.run({"served", AMBREL_SCENE});
  expectClean(run, {"case first query id: ok", "case retrieve one short: -11 ok",
                    "RetrieveSpaceQueryResults -- Input capacity smaller than required size.",
                    "case second query same handles: ok", "case cloud query result: ok"});
}

TEST_F(AnchorRequestsThroughLoader, SceneFileDiscoveryStorageAndPersistence) {
  ClientRun client(std::string(R"("scene_anchor_data": ")") + AMBREL_SCENE + "\"");
  const ClientOutput run = client.run({"files", client.anchorFile().string()});
  expectClean(run, {"Failed Expectation: anchors", "case scene file anchors: ok", "case discovery events: ok",
                    "Discover cloud anchors failed. Request(", "Result(-1000169004)", "case discovery again: -1 ok",
                    "Could not find anchor query results with request ID", "case list save in the file: ok",
                    "case erase location 2 used no id: ok", "case both erased: ok"});
  // The first query: the server, then the scene file, then the (not yet made) anchor file.
  expectInOrder(run, {"Failed Expectation: anchors", std::string("Runtime App Anchor's loaded from \"") + AMBREL_SCENE,
                      "Path '" + client.anchorFile().string() + "' doesn't exist!"});
}

TEST_F(AnchorRequestsThroughLoader, UnretrievedResultsStayWithTheirSession) {
  ClientRun client(std::string(R"("scene_anchor_data": ")") + AMBREL_SCENE + "\"");
  expectClean(client.run({"leftover"}), {"case leftover first id: ok", "case own anchors only: ok"});
}

// The application destroys its session, its Vulkan device and instance and
// its OpenXR instance while a discovery still holds the session (its local
// half waits in the scene file, a FIFO the client writes only afterwards).
// The session's objects on the device go with xrDestroySession: the device
// is destroyed with nothing of the runtime's on it, and the discovery's end
// calls nothing on it.
TEST_F(AnchorRequestsThroughLoader, ADiscoveryInFlightOutlivesTheSessionAndTheDevice) {
  const fs::path fifo = fs::temp_directory_path() / ("anchor_requests_scene_" + std::to_string(::getpid()) + ".fifo");
  std::error_code ec;
  fs::remove(fifo, ec);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  ClientRun client(std::string(R"("scene_anchor_data": ")") + fifo.string() + "\"");
  const ClientOutput run = client.run({"inflight", fifo.string()});
  fs::remove(fifo, ec);
  expectClean(run, {"case in-flight discover: 0 ok", "case discovery still in flight: ok",
                    "case no Vulkan validation error: ok", "case in-flight discovery released: ok"});
}

TEST_F(AnchorRequestsThroughLoader, SavesWithoutAnAnchorFileReportTheFailure) {
  ClientRun client("", false);
  const ClientOutput run = client.run({"unwritable"});
  expectClean(run, {"case save event failure: ok", "case erase event failure: ok", "case persist event failure: ok"});
}

TEST_F(AnchorRequestsThroughLoader, SharingUsersColocationAndBadInput) {
  ClientRun client("");
  const ClientOutput run = client.run({"sharing"});
  expectClean(run, {"case all 15 anchor extensions offered: ok",
                    "Failed to save spatial anchors during share call. Error Code: -1000169004",
                    "Attempting to share anchor but the space provided has no matching anchor UUID",
                    "Attempting to share anchor but the group provided has an invalid UUID",
                    "xrQuerySpacesQV -- Invalid query info header struct provided.",
                    "xrQuerySpacesQV -- Null queryInfo header provided.",
                    "case no event after the destruction: ok", "case second session start discovery: 0 ok"});
}

TEST_F(AnchorRequestsThroughLoader, TwoProcessesSavingToOneFileLoseNothing) {
  ClientRun client("");
  // Both children share the one HOME, hence the one anchor file.
  std::vector<std::thread> threads;
  std::vector<ClientOutput> runs(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { runs[i] = client.run({"save50"}); });
  }
  for (auto& t : threads) t.join();
  const std::string file = test::readFile(client.anchorFile());
  int saved = 0;
  for (const ClientOutput& run : runs) {
    expectClean(run, {"case 50 saved: ok"});
    std::istringstream lines(run.child.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("saved ", 0) == 0) {
        ++saved;
        EXPECT_NE(file.find(line.substr(6)), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(saved, 100);
}

}  // namespace
}  // namespace tessaly
