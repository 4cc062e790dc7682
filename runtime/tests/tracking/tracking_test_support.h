#pragma once

// What the in-process tracking tests share: the private HOME whose core
// configuration they rewrite, gesture files built as JSON, and a hand-data
// service made afresh from the configuration (optionally on a test clock).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime_test_support.h"
#include "tracking/hands/sim_hand_data_service.h"

namespace tessaly::test {

// The configuration folder of the test process (the private HOME).
const std::filesystem::path& trackingHome();
// Replaces the core configuration with `configuration` (the log level stays quiet).
void writeCoreConfiguration(nlohmann::json configuration);
void writeJson(const std::filesystem::path& path, const nlohmann::json& value);

// A pose object of the gesture format.
nlohmann::json poseJson(const XrPosef& pose);
// One hand of a frame: 26 joints at distinct positions (joint i at
// (0.01 i, 1 + 0.001 i, -0.3), the wrist with a quarter turn about Y), radii
// 0.01, every section present unless the caller removes it.
nlohmann::json handJson(bool isActive = true);
// A gesture with frames at the given times, both hands as handJson.
nlohmann::json gestureJson(std::initializer_list<double> times = {0.0}, double start = 0.0);

// A HandDataService made afresh from the current configuration and registered
// as the process's service; `clock` is its playback clock (the runtime clock when empty).
HandDataService* freshHandData(std::function<double()> clock = {});

}  // namespace tessaly::test
