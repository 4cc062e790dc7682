// The scene reader on arbitrary documents: a text that is JSON is read into
// the entity answer or refused, never anything else.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "scene_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json scene = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
  if (scene.is_discarded()) return 0;
  ambrel::parseJsonToGetSpatialEntitiesResponse(scene);
  return 0;
}
