#pragma once

// The `ambrel` program: banner, command line, scene file check and parse, and
// the gRPC server that serves the scene until the process is ended.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace ambrel {

inline constexpr const char* kDefaultPort = "33792";
// Loopback only unless the command line names another address.
inline constexpr const char* kDefaultAddress = "127.0.0.1";

// Reads the scene, starts the server on `address`:`port` and blocks until it
// shuts down. Returns the process exit status: 0 after a shut-down, 1 when the
// scene holds an invalid entry or the server cannot listen.
int RunServer(nlohmann::json scene, std::optional<std::string> convertedFilePath, std::optional<std::string> port,
              std::optional<std::string> address);

// The program's entry point; may end the process itself on bad arguments.
int ambrelMain(int argc, char** argv);

}  // namespace ambrel
