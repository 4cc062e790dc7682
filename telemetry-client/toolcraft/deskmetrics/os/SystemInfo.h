#pragma once
// Process-wide facts that go into uploads and requests: a stable machine id,
// the OS version, the (empty) sandbox part of the endpoint host and the
// (absent) verbose network log.
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include <toolcraft/deskmetrics/core/Error.h>

const char* sandboxUrl();
std::optional<std::string> verboseNetworkLogFilePath();

// The OS version (VERSION_ID of /etc/os-release); empty when unreadable.
std::string dmxGetOSVersion();
// The product version in a property-list text, or empty.
std::string findVersion(std::istream& stream);
// VERSION_ID in an os-release text, quotes removed, or empty.
std::string findOsReleaseVersion(std::istream& stream);

// The machine's id: derived from the system's machine id with a keyed
// SHA-256 under the client's application key, as 8-4-4-4-12 text. The raw
// machine id never leaves the machine. Empty text when none can be read.
RetValue<std::string> getMachineUUID();
// The cached machine id, or "INVALID_MACHINE_ID".
std::string getMachineIdBestEffort();

namespace ombrix::detail {
// The derivation itself, from the text of a machine-id file (32 hex digits,
// optionally followed by a line feed); empty when the text is not one.
std::string deriveMachineId(std::string_view machineIdText);
}  // namespace ombrix::detail
