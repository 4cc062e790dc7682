/*
 * Builds the fixtures of the tracking tests: JSON files under a private home folder, and a
 * hand-data service made from them. The JSON builders nest, poseJson inside handJson inside
 * gestureJson, and return plain values that a test can edit before writeJson stores them. Files
 * and configuration have to be in place before freshHandData is called, because the service is
 * made from what is current at that moment. The home folder, the configuration registry and the
 * service manager are shared by the whole process, so what one test sets stays until another
 * replaces it.
 */
#include "tracking_test_support.h"

#include <fstream>

#include "sim_configuration_registry.h"
#include "sim_service_manager.h"

namespace tessaly::test {

namespace {
const QuietTestHome environment("tessaly_tracking");
}  // namespace

const std::filesystem::path& trackingHome() { return environment.path(); }

void writeJson(const std::filesystem::path& path, const nlohmann::json& value) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // writeCoreConfiguration asks for the reload.
  std::ofstream(path) << value.dump(1);
}

void writeCoreConfiguration(nlohmann::json configuration) {
  // Overrides a log level given by the caller; the parameter is a copy, so the caller's object
  // keeps its own.
  configuration["log_level"] = "none";
  writeJson(trackingHome() / "sim_core_configuration.json", configuration);
  ConfigurationRegistry::instance()->getJsonConfiguration("sim_core_configuration.json",
                                                          ConfigurationCacheBehavior::Reload);
}

nlohmann::json poseJson(const XrPosef& pose) {
  return {{"position", {pose.position.x, pose.position.y, pose.position.z}},
          {"orientation", {pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w}}};
}

nlohmann::json handJson(bool isActive) {
  nlohmann::json joints = nlohmann::json::array();
  nlohmann::json velocities = nlohmann::json::array();
  for (int i = 0; i < XR_HAND_JOINT_COUNT_EXT; ++i) {
    XrPosef pose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.01f * i, 1.0f + 0.001f * i, -0.3f}};
    if (i == XR_HAND_JOINT_WRIST_EXT) {
      pose.orientation = {0.0f, 0.70710677f, 0.0f, 0.70710677f};
    }
    joints.push_back({{"pose", poseJson(pose)}, {"radius", 0.01}, {"location_flags", 15}});
    // Velocities grow with the index, so mixed-up joints show: joint 5 has 0.5 about Z and 1.0
    // along X.
    velocities.push_back({{"angular_velocity", {0.0, 0.0, 0.1 * i}},
                          {"linear_velocity", {0.2 * i, 0.0, 0.0}},
                          {"velocity_flags", 3}});
  }
  const XrPosef aim{{0.0f, 0.0f, 0.0f, 1.0f}, {0.05f, 1.0f, -0.4f}};
  return {{"is_active", isActive},
          {"joint_locations", joints},
          {"joint_velocities", velocities},
          {"tracking_aim_state",
           {{"aim_pos", poseJson(aim)},
            {"pinch_strength_index", 0.9},
            {"pinch_strength_little", 0.1},
            {"pinch_strength_middle", 0.2},
            {"pinch_strength_ring", 0.3},
            {"status", 7}}},
          {"tracking_scale", {{"sensor_output", 2.0}}},
          {"interaction_state",
           {{"aim_pos", poseJson(aim)},
            {"grip_pos", poseJson(aim)},
            {"poke_pos", poseJson(aim)},
            {"pinch_pos", poseJson(aim)},
            {"pinch_ready", true},
            {"grasp_ready", false},
            {"aim_activate_ready", true},
            {"pinch_value", 0.75},
            {"grasp_value", 0.25},
            {"aim_activate_value", 0.5}}}};
}

nlohmann::json gestureJson(std::initializer_list<double> times, double start) {
  nlohmann::json frames = nlohmann::json::array();
  for (double time : times) {
    frames.push_back({{"is_active", true}, {"time", time}, {"left", handJson()}, {"right", handJson()}});
  }
  return {{"START", {{"Timestamp", start}}}, {"hand_frames", frames}};
}

HandDataService* freshHandData(std::function<double()> clock) {
  struct Clocked : HandDataService {
    explicit Clocked(HandDataService::Sequence::Clock c)
        : HandDataService(c ? std::move(c) : HandDataService::Sequence::Clock(&HandDataService::Sequence::runtimeClock)) {}
  };
  auto service = std::make_shared<Clocked>(std::move(clock));
  ServiceManager::getInstance().setService<HandDataService>(service);
  // The raw pointer owns nothing; do not use it after another freshHandData call has registered a
  // new service.
  return service.get();
}

}  // namespace tessaly::test
