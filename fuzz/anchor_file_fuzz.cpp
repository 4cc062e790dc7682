// The anchor-file reader on arbitrary text, and its promise to the writer: a
// document the reader takes whole is written, and the written file reads
// back into the same anchors, so writing it again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "spatial_anchors/serializer/sim_anchor_parser.h"

namespace {

using nlohmann::json;

// Reads a document into a fresh serializer's registry and writes it out;
// false when the reader refuses the document.
bool readAndWrite(const json& document, std::string& text) {
  auto format = std::make_shared<tessaly::AnchorDataFormatJson>();
  format->json = document;
  tessaly::AnchorSerializer serializer(std::make_shared<tessaly::AnchorParserJson>(), nullptr);
  try {
    serializer.deserialize(format);
  } catch (const std::exception&) {
    return false;
  }
  const auto written = std::static_pointer_cast<tessaly::AnchorDataFormatJson>(serializer.serialize());
  // What the reader took can always be written: its texts came from parsed
  // JSON and its numbers are finite.
  text = tessaly::printAnchorDocument(written->json);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Parsed as anchor files are: comments allowed. Empty documents never
  // reach the reader.
  const json document = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (document.is_discarded() || document.is_null() || document.empty()) return 0;
  std::string first;
  if (!readAndWrite(document, first)) return 0;

  const json reread = json::parse(first, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (reread.is_discarded()) std::abort();
  std::string second;
  if (!readAndWrite(reread, second)) std::abort();
  if (second != first) std::abort();
  return 0;
}
