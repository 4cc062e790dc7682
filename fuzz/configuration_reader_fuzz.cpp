// The lenient reader of persistent data on arbitrary bytes, and its promise to
// the writer: any text saved as a value (keys and values alike) reads back
// from the file exactly as it was saved.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "sim_configuration.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder for the saved file, removed when the run ends.
char folderName[] = "/tmp/tessaly-config-fuzz-XXXXXX";

fs::path dataFolder() {
  static const bool made = [] {
    if (mkdtemp(folderName) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folderName, ec);
    });
    return true;
  }();
  (void)made;
  return fs::path(folderName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Lenient reading: filter, then parse with comments allowed.
  std::istringstream input(text);
  const std::string filtered = tessaly::ConfigurationImpl::filterTrailingCommas(input, "fuzz");
  (void)nlohmann::ordered_json::parse(filtered, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);

  // The text as a key and as a value, saved and read back through the file.
  static const tessaly::ConfigurationImpl storage(dataFolder() / "config/core.json",
                                                  dataFolder() / "persistent_data.json");
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["value"] = text;
  document[text] = nlohmann::ordered_json::array({text, 1, nullptr});
  if (!storage.savePersistData("", document)) return 0;  // not UTF-8: nothing is written
  if (storage.loadPersistData("") != document) std::abort();
  return 0;
}
