// The analytics client's preference file on arbitrary bytes: reading never
// throws, a bad file is treated as no preferences, and the promise to the
// writer: what a file held is saved so that the next session reads back the
// same document, members the client does not know byte for byte, and saves
// the same bytes again.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "toolcraft/Devmetra/src/Preference.h"

namespace {

namespace fs = std::filesystem;
namespace dm = OQX::Devmetra;

constexpr const char* kApp = "Fuzz";

// A temporary application-data folder, removed when the run ends.
char folderName[] = "/tmp/tessaly-preference-fuzz-XXXXXX";

const std::string& preferenceFile() {
  static const std::string path = [] {
    if (mkdtemp(folderName) == nullptr) std::abort();
    setenv("XDG_DATA_HOME", folderName, 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folderName, ec);
    });
    dm::Preference::setRetryPauseForTesting(std::chrono::milliseconds(0));
    std::string file;
    if (!dm::getPreferenceFilePath(kApp, file)) std::abort();
    return file;
  }();
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = preferenceFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  dm::Preference first(kApp, "1");
  // What the client reads of a document never throws.
  (void)first.features(~std::uint64_t{0});
  (void)first.getBriscoConsentList();
  (void)first.getZvqConsentList();
  if (first.cacheInvalid()) {
    // No preferences: the document holds only what the client sets itself.
    if (first.document().size() != 3) std::abort();
    return 0;
  }
  const Json::Value document = first.document();
  if (!first.saveToDisk()) std::abort();
  const std::string saved = readFile(path);

  dm::Preference second(kApp, "1");
  if (second.cacheInvalid() || !(second.document() == document)) std::abort();
  if (!second.saveToDisk()) std::abort();
  if (readFile(path) != saved) std::abort();
  return 0;
}
