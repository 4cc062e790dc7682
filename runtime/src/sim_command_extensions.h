#pragma once

// Which OpenXR extension defines a command, and which OpenXR version made a
// command core. A command with neither row counts as a core command of
// OpenXR 1.0 and is handed out whatever the instance enabled.

#include <openxr/openxr.h>

#include <cstddef>
#include <string_view>

namespace tessaly {

struct CommandExtensionRow {
  std::string_view command;
  std::string_view extension;
};

struct CommandVersionRow {
  std::string_view command;
  XrVersion version;
};

// The rows of the command-to-extension table (243 rows).
const CommandExtensionRow* commandExtensionRows(std::size_t& count);

// The extension that defines `command`, or null for a command without a row.
const char* commandExtension(std::string_view command);

// The core commands of a later OpenXR version than 1.0 (one row: xrLocateSpaces, 1.1).
const CommandVersionRow* commandVersionRows(std::size_t& count);

// The OpenXR version from which `command` is core, or 0 for a command without a row.
XrVersion commandApiVersion(std::string_view command);

}  // namespace tessaly
