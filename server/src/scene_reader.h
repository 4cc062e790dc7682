#pragma once

// The scene file reader: turns the scene document (JSON "anchors" and
// "components") into the protocol's entity answer, once, at start-up.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "protocol/synthetic_environment.pb.h"

namespace ambrel {

// Lower-cases an anchor id; 32 characters get dashes in the 8-4-4-4-12 places,
// 36 characters are kept as they are, any other length is not an id.
std::optional<std::string> getValidAnchorId(std::string_view text);

// Reads the scene document (an object, or null for no scene). An invalid
// entry has been logged with its kind's message when this returns nothing;
// the program then ends with status 1.
std::optional<kavren::GetSpatialEntitiesResponse> parseJsonToGetSpatialEntitiesResponse(const nlohmann::json& scene);

// Writes the entity answer with the protocol library's JSON printer (indented,
// zero values printed, enumerations by name, field names as declared) to
// `path`. Returns false, writing nothing, when printing or opening fails.
bool writeConvertedSceneFile(const kavren::GetSpatialEntitiesResponse& answer, const std::string& path);

}  // namespace ambrel
