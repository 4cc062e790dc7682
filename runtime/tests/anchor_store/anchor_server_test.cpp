#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "port_check.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "spatial_anchors/storage/sim_anchor_storage_service.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A path that cannot be opened gives an empty string instead of an error. Server relies on this
// while it polls for a log that its child has not made yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ambrel serving `scene` on 127.0.0.1:33792 as a child process.
class Server {
 public:
  explicit Server(const fs::path& scene) {
    // A server already on the port would answer in this one's place.
    held_ = test::portHolderAfterChance(33792);
    // The holder's description is kept for output(), ready() stays false, and pid_ stays -1 so
    // that the destructor has no process to stop.
    if (!held_.empty()) {
      return;
    }
    log_ = fs::temp_directory_path() / ("anchor_store_ambrel_" + std::to_string(::getpid()) + ".log");
    pid_ = ::fork();
    // The child sends both of its streams to the log that the parent polls. If exec fails, _exit
    // ends the child without running the exit handlers and destructors copied from the test
    // process.
    if (pid_ == 0) {
      FILE* out = std::fopen(log_.c_str(), "w");
      if (out != nullptr) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      ::execl(AMBREL_PATH, AMBREL_PATH, scene.c_str(), "--port", "33792", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // 1500 rounds with a pause of 20 ms give the server about 30 seconds to start.
    for (int i = 0; i < 1500; ++i) {
      if (slurp(log_).find("Server started on 127.0.0.1:33792") != std::string::npos) {
        ready_ = true;
        return;
      }
      int status = 0;
      // A child that has already ended will not print the start line, so waiting longer is
      // pointless. It is reaped here, and pid_ is cleared because the system may give that number
      // to another process before the destructor runs.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Server() {
    // With pid_ at -1, kill would signal every process this user may signal, and waitpid would
    // wait for an arbitrary child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // The log's name depends only on this process's id, so the next Server polls the same path. A
    // start line left over from this one would make that server look ready too early.
    fs::remove(log_, ec);
  }
  bool ready() const { return ready_; }
  std::string output() const { return held_.empty() ? slurp(log_) : held_; }

 private:
  pid_t pid_ = -1;
  fs::path log_;
  std::string held_;
  bool ready_ = false;
};

// Each test serves on the fixed port, or expects nothing there.
class AnchorStoreServer : public ::testing::Test {
 protected:
  void SetUp() override { TESSALY_ASSERT_PORT_FREE(33792); }
};

const char* kFloor = "2f1d7a52-3c4b-4e8a-9b61-0a7e5c3d1f01";

TEST_F(AnchorStoreServer, LocalQueryImportsServedEntities) {
  struct Row {
    const char* name;
    AnchorQueryFilterData inclusion;
    std::size_t expected;
  };
  // The first list of a filter holds component types and the second holds uuids. The counts belong
  // to the bundled room and change with it.
  const std::vector<Row> rows = {
      {"everything", {}, 9},
      {"Bounded3D only", {{XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV}, {}}, 2},
      {"one uuid", {{}, {utils::to_uuid(kFloor)}}, 1},
  };
  Server server(AMBREL_SCENE);
  ASSERT_TRUE(server.ready()) << server.output();
  const json scene = json::parse(slurp(AMBREL_SCENE));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto found = AnchorStorageService::instance()->queryLocal(AnchorQueryFilter::ConstructFilter(row.inclusion));
    EXPECT_EQ(found.size(), row.expected);
  }
  // ambrel serves the scene's poses in stage space (1.7 m higher); the import
  // lowers them by 1.7 m back to the file's values and leaves them disabled.
  // The other served components come enabled.
  for (const auto& element : scene["components"]["Locatable"]) {
    const AnchorUuid uuid = utils::to_uuid(element["anchor"].get<std::string>());
    auto loc = AnchorService::instance()->copyComponent<LocatableComponent>(uuid);
    ASSERT_TRUE(loc);
    EXPECT_FALSE(loc->enabled);
    // Raising and lowering a float by 1.7 can leave a rounding error, hence a tolerance and not
    // equality.
    EXPECT_NEAR(loc->pose.position.y, element["pose"]["position"]["y"].get<float>(), 1e-5);
  }
  const auto& layout = scene["components"]["RoomLayout"][0];
  const AnchorUuid room = utils::to_uuid(layout["anchor"].get<std::string>());
  auto roomLayout = AnchorService::instance()->copyComponent<RoomLayoutComponent>(room);
  ASSERT_TRUE(roomLayout);
  EXPECT_TRUE(roomLayout->enabled);
  EXPECT_EQ(utils::to_string(roomLayout->floor), layout["floor"].get<std::string>());
  EXPECT_EQ(roomLayout->walls.size(), layout["walls"].size());
  const auto& container = scene["components"]["SpaceContainer"][0];
  auto spaces = AnchorService::instance()->copyComponent<SpaceContainerComponent>(
      utils::to_uuid(container["anchor"].get<std::string>()));
  ASSERT_TRUE(spaces);
  EXPECT_TRUE(spaces->enabled);
  EXPECT_EQ(spaces->spaces.size(), container["spaces"].size());
}

// Several scenes served in turn: each local query finds exactly the served anchors.
TEST_F(AnchorStoreServer, ServedScenesTable) {
  const json room = json::parse(slurp(AMBREL_SCENE));
  // The room without its furniture boxes; the floor alone.
  json noBoxes = room;
  std::set<std::string> boxes;
  for (const auto& element : room["components"]["Bounded3D"]) boxes.insert(element["anchor"].get<std::string>());
  // Edits doc in place, dropping the anchors for which gone is true and the component elements
  // that belong to them. Only an element's own "anchor" is tested, so uuids that a kept element
  // lists elsewhere, such as a container's spaces, stay.
  auto drop = [&](json& doc, const std::function<bool(const std::string&)>& gone) {
    json anchors = json::array();
    for (const auto& a : doc["anchors"]) {
      if (!gone(a.get<std::string>())) anchors.push_back(a);
    }
    doc["anchors"] = anchors;
    for (auto& [type, elements] : doc["components"].items()) {
      json kept = json::array();
      for (const auto& element : elements) {
        if (!gone(element["anchor"].get<std::string>())) kept.push_back(element);
      }
      // elements refers into doc, so this assignment replaces the list there. Building a new array
      // first avoids erasing from a list while it is being walked.
      elements = kept;
    }
  };
  drop(noBoxes, [&](const std::string& a) { return boxes.count(a) != 0; });
  json floorOnly = room;
  drop(floorOnly, [](const std::string& a) { return a != kFloor; });
  struct Row {
    const char* name;
    json scene;
    std::size_t expected;
  };
  // With the two Bounded3D anchors that the query table above expects, the second row comes to 9 -
  // 2 = 7. The largest scene is served first, so anchors left over from it would show up as too
  // high a count in the later rows.
  const std::vector<Row> rows = {
      {"whole room", room, 9}, {"room without boxes", noBoxes, 9 - boxes.size()}, {"floor only", floorOnly, 1}};
  const fs::path folder = fs::temp_directory_path() / ("anchor_store_scenes_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = folder / (std::string(row.name) + ".json");
    { std::ofstream(file) << row.scene.dump(2); }
    // Lives for one row only: its destructor stops ambrel and waits for it, which frees the port
    // for the next row.
    Server server(file);
    ASSERT_TRUE(server.ready()) << server.output();
    const auto found = AnchorStorageService::instance()->queryLocal(nullptr);
    EXPECT_EQ(found.size(), row.expected);
    // A uuid returned twice would make the set smaller than the vector.
    const std::set<AnchorUuid> unique(found.begin(), found.end());
    EXPECT_EQ(unique.size(), found.size());
  }
  fs::remove_all(folder);
}

TEST_F(AnchorStoreServer, ServerDownFallsBackToFiles) {
  const fs::path folder = fs::temp_directory_path() / ("anchor_store_down_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "anchors.json";
  // The uuid stands only in a Storable component while "anchors" is empty, so finding it shows
  // that the query takes anchors from component entries too.
  const std::string uuid = "00000000-0000-0000-0000-0000000000f1";
  { std::ofstream(file) << R"({"anchors": [], "components": {"Storable": [{"anchor": ")" + uuid + R"(", "enabled": true}]}})"; }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // No server on the port (this test holds the port's lock).
  const auto found = AnchorStorageService::instance()->queryLocalJson(nullptr, folder / "no_scene.json", file);
  const auto served = AnchorStorageService::instance()->queryLocal(nullptr);
  // Capturing ends before the first check, so that failure messages reach the console.
  const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, std::vector<AnchorUuid>{utils::to_uuid(uuid)});
  EXPECT_NE(log.find("Path '" + (folder / "no_scene.json").string() + "' doesn't exist!"), std::string::npos) << log;
  EXPECT_NE(log.find("Runtime App Anchor's loaded from \"" + file.string() + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("Failed Expectation: anchors"), std::string::npos) << log;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tessaly
