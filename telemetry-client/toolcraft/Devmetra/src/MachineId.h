#pragma once
// The machine id: a random uuid kept in "VexaXR/device_data/device_id.txt"
// under the application-data folder, shared with the runtime's own
// telemetry.
#include <string>

namespace OQX::Devmetra {

// A new random (version 4) uuid in its 36-character text form.
std::string generate_uuid();
// The id from the file, made and written first when the file is missing,
// empty or holds no valid uuid; empty when no folder can be had.
std::string getOrCreateMachineId();
// True for a uuid text of 32 hexadecimal digits, bare or in the 8-4-4-4-12
// form, optionally in braces, whose version field is 1 to 5.
bool isValidMachineId(const std::string& text);

namespace detail {
// Forgets the cached id (tests start each case afresh).
void resetMachineIdCache();
}  // namespace detail

}  // namespace OQX::Devmetra
