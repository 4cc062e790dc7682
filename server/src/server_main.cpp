#include "server_main.h"

#include <grpcpp/grpcpp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "ambrel_log.h"
#include "passthrough_graphics.h"
#include "scene_reader.h"
#include "synthetic_environment_service.h"

namespace ambrel {

namespace {

constexpr std::array<const char*, 5> kBanner = {
    "_______________________________________________________________",
    "",
    "    ** Spatial Entity JSON Synthetic Environment Server **     ",
    "_______________________________________________________________",
    "",
};

// The help page after its usage line.
constexpr std::array<const char*, 4> kHelp = {
    "  --help : Print help page",
    "  --port : Port to listen on (default: 33792)",
    "  --address : Address to listen on (default: 127.0.0.1; 0.0.0.0 for every interface)",
    "  --newJsonFormat {new_file_name} : Generate new json file with the grpc format",
};

struct CommandLine {
  nlohmann::json scene;  // null until a scene path has been read
  std::optional<std::string> convertedFilePath;
  std::optional<std::string> port;     // kept as written; gRPC decides whether it can listen there
  std::optional<std::string> address;
};

// Options that take the next argument as their value, whatever it looks like.
struct ValueOption {
  std::string_view name;
  std::optional<std::string> CommandLine::*value;
};
constexpr std::array<ValueOption, 3> kValueOptions = {{
    {"port", &CommandLine::port},
    {"newJsonFormat", &CommandLine::convertedFilePath},
    {"address", &CommandLine::address},
}};

// "Usage: <program> <json_file_path>", with the program named as it was
// called (the base name of argv[0]).
std::string usageLine(const char* argv0) {
  std::string program = argv0 != nullptr ? std::filesystem::path(argv0).filename().string() : std::string();
  if (program.empty()) {
    program = "ambrel";
  }
  return "Usage: " + program + " <json_file_path>";
}

void printLine(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Tests and parses one scene path; ends the program with status 1 when the
// path is not a regular file or its content is not one JSON document.
nlohmann::json readSceneFile(const char* path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, error))) {
    std::printf("%s is not a valid file path\n", path);
    std::exit(1);
  }
  std::ifstream file(path, std::ios::binary);
  try {
    return nlohmann::json::parse(file, nullptr, true, false);
  } catch (const nlohmann::json::exception& parseError) {
    std::printf("Error parsing file %s as JSON: \n  %s\n", path, parseError.what());
    std::exit(1);
  }
}

// "host:port"; an IPv6 address gets its brackets.
std::string listenAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

// A port is a decimal number up to 65535 (0 lets the system choose a free one).
// The resolver would otherwise take 70000 as 4464.
bool isValidPort(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    return false;
  }
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      return false;
    }
  }
  return std::stoul(std::string(text)) <= 65535;
}

}  // namespace

int RunServer(nlohmann::json scene, std::optional<std::string> convertedFilePath, std::optional<std::string> port,
              std::optional<std::string> address) {
  const std::string host = address.value_or(kDefaultAddress);
  const std::string portText = port.value_or(kDefaultPort);
  const std::string listenAt = listenAddress(host, portText);
  if (!isValidPort(portText)) {
    AMBREL_LOG_ERROR("Failed to start server on {}: the port must be a number from 0 to 65535", listenAt);
    return 1;
  }

  std::optional<kavren::GetSpatialEntitiesResponse> answer = parseJsonToGetSpatialEntitiesResponse(scene);
  if (!answer) {
    return 1;
  }
  auto service = std::make_unique<SyntheticEnvironmentServiceImpl>(std::move(*answer), std::move(convertedFilePath),
                                                                   makePassthroughGraphics());

  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort(listenAt, grpc::InsecureServerCredentials(), &boundPort);
  builder.RegisterService(service.get());
  // Without this a second server could bind the same port next to the first
  // and take half of its clients; a port in use must fail to start.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || boundPort == 0) {
    AMBREL_LOG_ERROR("Failed to start server on {}", listenAt);
    return 1;
  }
  // The bound port: the one asked for, or the one chosen for port 0.
  AMBREL_LOG_INFO("Server started on {}", listenAddress(host, std::to_string(boundPort)));

  server->Wait();
  server.reset();
  return 0;
}

int ambrelMain(int argc, char** argv) {
  for (const char* line : kBanner) {
    printLine(line);
  }
  const std::string usage = usageLine(argc > 0 ? argv[0] : nullptr);
  if (argc < 2) {
    // Nothing to serve: a failure, so that a script that starts the server
    // without a scene can tell. The usage goes to standard error, as a
    // command's complaint about its arguments does.
    std::fprintf(stderr, "%s\n", usage.c_str());
    std::fflush(stderr);
    AMBREL_LOG_INFO("Spatial Anchor Ambrel exiting");
    return 1;
  }

  CommandLine commandLine;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (!argument.starts_with("--")) {
      // The last scene path given is the one served.
      commandLine.scene = readSceneFile(argv[i]);
      continue;
    }
    std::string_view name = argument.substr(2);
    if (name == "help") {
      printLine(usage.c_str());
      for (const char* line : kHelp) {
        printLine(line);
      }
      std::exit(0);
    }
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : kValueOptions) {
      if (candidate.name == name) {
        option = &candidate;
      }
    }
    if (option == nullptr) {
      AMBREL_LOG_ERROR("Unknown option {} (see --help)", argument);
      std::exit(1);
    }
    if (i + 1 >= argc) {
      AMBREL_LOG_ERROR("Invalid usage");
      std::exit(1);
    }
    commandLine.*(option->value) = std::string(argv[++i]);
  }

  int status = RunServer(std::move(commandLine.scene), std::move(commandLine.convertedFilePath),
                         std::move(commandLine.port), std::move(commandLine.address));
  if (status != 0) {
    return status;
  }
  AMBREL_LOG_INFO("Spatial Anchor Ambrel exiting");
  return 0;
}

}  // namespace ambrel
