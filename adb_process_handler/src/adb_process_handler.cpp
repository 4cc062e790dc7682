/*
 * Runs adb commands and turns adb's device listing into serials, leaving the platform work to
 * virtual hooks. A command first asks getActiveAdbPath for a running adb, falls back to
 * guessAdbPath when the caller allows a start, and hands the full argument vector to runCmd.
 * Server start, server kill and device listing all take that path. The log sink is process-wide
 * state behind one mutex.
 */
#include "adb_process_handler.h"

#include <re2/re2.h>
#include <veloxa/String.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace adb_process_handler {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}
// Read or replace the sink with sinkMutex held.
LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

void setLogSink(LogSink newSink) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(newSink);
}

// The sink runs with the mutex held, so it must not call log or setLogSink itself: the mutex is
// not recursive. An empty sink, as after setLogSink(nullptr), sends the text to standard error.
void log(LogLevel level, const std::string& text) {
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(level, text);
  } else {
    std::fprintf(stderr, "adb: %s\n", text.c_str());
  }
}

std::shared_ptr<AdbProcessHandler> AdbProcessHandler::create() { return std::make_shared<AdbProcessHandlerLinux>(); }

bool AdbProcessHandler::startAdbServer() { return runAdbCommand({"start-server"}, true).has_value(); }

bool AdbProcessHandler::killAdbServer() {
  if (runAdbCommand({"kill-server"}, false).has_value()) return true;
  // No value also covers the case where no adb was running, so a second look at the processes
  // decides: none left counts as success.
  return isAdbServerRunning().empty();
}

fs::path AdbProcessHandler::isAdbServerRunning() {
  fs::path path;
  if (getActiveAdbPath(path)) return path;
  return {};
}

std::optional<fs::path> AdbProcessHandler::getActiveAdbDirectory(const fs::path& /*adbPath*/) { return std::nullopt; }

std::optional<std::string> AdbProcessHandler::runAdbCommand(const Args& args, bool allowStart,
                                                            std::chrono::milliseconds timeout) {
  std::optional<CommandResult> result = runAdbCommandWithStatus(args, allowStart, timeout);
  if (!result) return std::nullopt;
  return std::move(result->output);
}

std::optional<CommandResult> AdbProcessHandler::runAdbCommandWithStatus(const Args& args, bool allowStart,
                                                                        std::chrono::milliseconds timeout) {
  fs::path adb;
  const bool running = getActiveAdbPath(adb);
  if (!running && !allowStart) return std::nullopt;
  // adb is only ever run from a path we found ourselves; without one there is
  // nothing to run (no shell searches for it).
  if (!running && !guessAdbPath(adb)) return std::nullopt;
  Args argv;
  argv.reserve(args.size() + 1);
  argv.push_back(adb.string());
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult result;
  if (!runCmd(argv, result.output, getActiveAdbDirectory(adb), timeout, &result.exitCode)) return std::nullopt;
  return result;
}

std::set<std::string> AdbProcessHandler::getAttachedDeviceSerialIds(bool headsetsOnly) {
  std::optional<std::string> output = runAdbCommand({"devices", "-l"}, false);
  if (!output) return {};
  std::vector<std::string> serials = parseAdbDevices(*output, headsetsOnly);
  return {serials.begin(), serials.end()};
}

std::vector<std::string> AdbProcessHandler::parseAdbDevices(std::string text, bool headsetsOnly) {
  // The serial must start the line, hold just capitals and digits, and be followed by whitespace.
  // "List of devices attached" fails at its lower-case "i", and "emulator-5554 device" at its
  // first letter.
  const RE2 deviceLine("^([A-Z0-9]+)\\s+(.*)");
  std::vector<std::string> serials;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string serial;
    if (RE2::PartialMatch(line, deviceLine, &serial)) {
      bool keep = !headsetsOnly;
      if (headsetsOnly) {
        std::string lower = line;
        // The whole line is lowered, serial included, because kHeadsetWords is lower-case;
        // "model:Lumo_3" then matches "lumo".
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const char* word : kHeadsetWords) {
          if (lower.find(word) != std::string::npos) {
            keep = true;
            break;
          }
        }
      }
      if (keep) serials.push_back(serial);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return serials;
}

}  // namespace adb_process_handler
