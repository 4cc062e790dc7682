// The analytics client's preference file on arbitrary bytes: reading never
// throws; a bad file is treated as no preferences and, before a save replaces
// it, copied beside itself byte for byte; and the promise to the writer: what
// a file held is saved so that the next session reads back the same document,
// members the client does not know byte for byte (numbers with the very text
// they had in the file), and saves the same bytes again.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The files beside the preference file (copies of refused files).
std::vector<fs::path> besideFiles(const std::string& path) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    if (entry.path() != fs::path(path)) files.push_back(entry.path());
  }
  return files;
}

// The text of a value read from `text`, by the offsets the reader left on it.
std::string textOf(const Json::Value& value, const std::string& text) {
  const auto start = std::size_t(value.getOffsetStart());
  const auto limit = std::size_t(value.getOffsetLimit());
  if (limit <= start || limit > text.size()) std::abort();
  return text.substr(start, limit - start);
}

// Every number of `read` (from `input`) stands in `saved` as it stood in the
// input; `again` is the same document as read back from `saved`.
void checkNumbers(const Json::Value& read, const std::string& input, const Json::Value& again,
                  const std::string& saved) {
  if (read.isObject()) {
    for (const std::string& name : read.getMemberNames()) checkNumbers(read[name], input, again[name], saved);
  } else if (read.isArray()) {
    for (Json::ArrayIndex i = 0; i < read.size(); ++i) checkNumbers(read[i], input, again[i], saved);
  } else if (read.isNumeric()) {
    if (textOf(read, input) != textOf(again, saved)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = preferenceFile();
  for (const fs::path& file : besideFiles(path)) fs::remove(file);
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
  dm::Preference first(kApp, "1");
  // What the client reads of a document never throws.
  (void)first.features(~std::uint64_t{0});
  (void)first.getBriscoConsentList();
  (void)first.getZvqConsentList();
  if (first.cacheInvalid()) {
    // No preferences: the document holds only what the client sets itself.
    if (first.document().size() != 3) std::abort();
    // Loading copies nothing; the save keeps a copy of a refused file, byte
    // for byte, and none of an empty one.
    if (!besideFiles(path).empty()) std::abort();
    if (!first.saveToDisk()) std::abort();
    const std::vector<fs::path> kept = besideFiles(path);
    if (kept.size() != (input.empty() ? 0u : 1u)) std::abort();
    if (!kept.empty() && readFile(kept[0].string()) != input) std::abort();
    return 0;
  }
  const Json::Value document = first.document();
  if (!first.saveToDisk()) std::abort();
  if (!besideFiles(path).empty()) std::abort();
  const std::string saved = readFile(path);

  dm::Preference second(kApp, "1");
  if (second.cacheInvalid() || !(second.document() == document)) std::abort();
  checkNumbers(document, input, second.document(), saved);
  if (!second.saveToDisk()) std::abort();
  if (readFile(path) != saved) std::abort();
  return 0;
}
