/*
 * Supplies the OS version and a per-application machine id, both read from small system text files
 * and kept in process-wide strings once a non-empty value is found. The id runs from file text
 * through hex decoding and a keyed hash to uuid text. A failure on the way yields an empty string,
 * which makes the lookup try the next file and finally fall back to a fixed marker.
 */
#include <toolcraft/deskmetrics/os/SystemInfo.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <Logging/oqxlog.h>

namespace {

oqxlog::Channel machineInfoChannel("MachineInfo");

// Empty means not known yet, here and for the OS version, so a failed lookup is repeated on the
// next call.
std::string cachedMachineId;
std::string cachedOsVersion;

// The client's application key: the machine's id is derived per application,
// so that the id sent in uploads cannot be joined with the machine id other
// programs see. Fixed so the id stays the same across runs.
constexpr std::array<unsigned char, 16> kApplicationKey = {0x6f, 0x6d, 0x62, 0x72, 0x69, 0x78, 0x2e, 0x74,
                                                           0x65, 0x6c, 0x65, 0x6d, 0x65, 0x74, 0x72, 0x79};

// Gives -1 for a character that is no hex digit, so the sign must be tested before two digits are
// combined.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file that cannot be opened and an empty file look the same to callers: both give an empty
// string.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

const char* sandboxUrl() {
  static const std::string sandbox;
  return sandbox.c_str();
}

std::optional<std::string> verboseNetworkLogFilePath() { return std::nullopt; }

// The value must stand on the line right after the key. For "<string>10.15</string>" the text
// begins at 8 and the closing tag is at 13, so five characters are taken; without a closing tag
// the rest of the line is.
std::string findVersion(std::istream& stream) {
  std::string line;
  while (std::getline(stream, line)) {
    if (line.find("<key>ProductVersion</key>") == std::string::npos) continue;
    std::string next;
    if (!std::getline(stream, next)) return std::string();
    std::size_t open = next.find("<string>");
    if (open == std::string::npos) return std::string();
    std::size_t begin = open + 8;
    std::size_t close = next.find("</string>", begin);
    return next.substr(begin, close == std::string::npos ? std::string::npos : close - begin);
  }
  return std::string();
}

std::string findOsReleaseVersion(std::istream& stream) {
  std::string line;
  while (std::getline(stream, line)) {
    // Searching backwards from position 0 can match only at the start of the line.
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string value = line.substr(11);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::string();
}

std::string dmxGetOSVersion() {
  if (!cachedOsVersion.empty()) return cachedOsVersion;
  std::istringstream text(readFile("/etc/os-release"));
  cachedOsVersion = findOsReleaseVersion(text);
  return cachedOsVersion;
}

namespace ombrix::detail {

std::string deriveMachineId(std::string_view text) {
  // Just one line feed is dropped, so text ending in a carriage return and line feed keeps 33
  // characters and is refused.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 32) return std::string();
  unsigned char raw[16];
  for (int i = 0; i < 16; ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::string();
    raw[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The raw machine id is the HMAC key and the application key is the message. Of the 32 digest
  // bytes the first 16 form the uuid.
  if (!HMAC(EVP_sha256(), raw, sizeof raw, kApplicationKey.data(), kApplicationKey.size(), digest,
            &digestLength) ||
      digestLength < 16) {
    return std::string();
  }
  // A random-form (version 4, variant 1) uuid, as machine-id(5) suggests for
  // application-specific ids.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0], digest[1],
                digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return std::string(out, 36);
}

}  // namespace ombrix::detail

RetValue<std::string> getMachineUUID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = ombrix::detail::deriveMachineId(readFile(path));
    if (!id.empty()) return id;
  }
  return std::string();
}

std::string getMachineIdBestEffort() {
  if (!cachedMachineId.empty()) return cachedMachineId;
  auto uuid = getMachineUUID();
  if (!uuid.success() || uuid.get().empty()) {
    // The marker is returned without being cached, so a later call can still find the real id.
    machineInfoChannel.log(oqxlog::Level::Error, "Unable to get local machine ID");
    return "INVALID_MACHINE_ID";
  }
  cachedMachineId = uuid.get();
  return cachedMachineId;
}
