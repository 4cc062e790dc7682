#pragma once

// Which OpenXR extension defines a command. A command without a row counts as
// a core command and is handed out whatever the instance enabled.

#include <cstddef>
#include <string_view>

namespace tessaly {

struct CommandExtensionRow {
  std::string_view command;
  std::string_view extension;
};

// The rows of the command-to-extension table (230 rows).
const CommandExtensionRow* commandExtensionRows(std::size_t& count);

// The extension that defines `command`, or null for a command without a row.
const char* commandExtension(std::string_view command);

}  // namespace tessaly
