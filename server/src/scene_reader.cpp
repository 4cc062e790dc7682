#include "scene_reader.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "ambrel_log.h"

namespace ambrel {

namespace {

using nlohmann::json;

// Value of `key` in `object`, or null when `object` is not an object or lacks it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member at a path of keys, each step inside an object.
const json* memberAt(const json& object, std::initializer_list<const char*> path) {
  const json* current = &object;
  for (const char* key : path) {
    current = member(*current, key);
    if (current == nullptr) {
      return nullptr;
    }
  }
  return current;
}

// Only numbers written with a fraction or an exponent count as floats; 1 or -3
// do not. The value must also be a finite 32-bit float: 1e39 would be served
// as infinity.
bool hasFloat(const json& object, std::initializer_list<const char*> path) {
  const json* value = memberAt(object, path);
  return value != nullptr && value->is_number_float() && std::isfinite(static_cast<float>(value->get<double>()));
}

float floatAt(const json& object, std::initializer_list<const char*> path) {
  return static_cast<float>(memberAt(object, path)->get<double>());
}

bool hasText(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string();
}

bool hasArray(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_array();
}

// Whether every element of an array is a text.
bool allTexts(const json& array) {
  for (const json& element : array) {
    if (!element.is_string()) {
      return false;
    }
  }
  return true;
}

// The elements of a list given as an array, or the member values of an object.
std::vector<const json*> elementsOf(const json& list) {
  std::vector<const json*> out;
  for (const json& element : list) {
    out.push_back(&element);
  }
  return out;
}

// The normalised id of an anchor text, or nothing after warning that it is invalid.
std::optional<std::string> anchorIdOrWarn(const std::string& text) {
  std::optional<std::string> id = getValidAnchorId(text);
  if (!id) {
    logPrintf(pindle::logging::kWarning, "Invalid anchor id %s", text.c_str());
  }
  return id;
}

// A room-layout id: normalised like an anchor id. A text of another length is
// reported like an invalid anchor and stored as an empty id.
void setLayoutId(const std::string& text, kavren::Uuid* uuid) {
  uuid->set_value(anchorIdOrWarn(text).value_or(std::string()));
}

// ---- Per-kind key tests and component filling ------------------------------
// `check` tests the entry's keys before its entity is looked up; `fill` sets
// the component and answers false when a list element is not a text.

bool checkBounded2D(const json& e) {
  return hasText(e, "anchor") && hasFloat(e, {"rect2D", "offset", "x"}) && hasFloat(e, {"rect2D", "offset", "y"}) &&
         hasFloat(e, {"rect2D", "extent", "width"}) && hasFloat(e, {"rect2D", "extent", "height"});
}

bool fillBounded2D(const json& e, kavren::SpatialEntityComponent& c) {
  kavren::Rect2D* rect = c.mutable_bounded2d();
  rect->mutable_offset()->set_x(floatAt(e, {"rect2D", "offset", "x"}));
  rect->mutable_offset()->set_y(floatAt(e, {"rect2D", "offset", "y"}));
  rect->mutable_extent()->set_width(floatAt(e, {"rect2D", "extent", "width"}));
  rect->mutable_extent()->set_height(floatAt(e, {"rect2D", "extent", "height"}));
  return true;
}

bool checkBounded3D(const json& e) {
  return hasText(e, "anchor") && hasFloat(e, {"rect3D", "offset", "x"}) && hasFloat(e, {"rect3D", "offset", "y"}) &&
         hasFloat(e, {"rect3D", "offset", "z"}) && hasFloat(e, {"rect3D", "extent", "width"}) &&
         hasFloat(e, {"rect3D", "extent", "height"}) && hasFloat(e, {"rect3D", "extent", "depth"});
}

bool fillBounded3D(const json& e, kavren::SpatialEntityComponent& c) {
  kavren::Rect3D* rect = c.mutable_bounded3d();
  rect->mutable_offset()->set_x(floatAt(e, {"rect3D", "offset", "x"}));
  rect->mutable_offset()->set_y(floatAt(e, {"rect3D", "offset", "y"}));
  rect->mutable_offset()->set_z(floatAt(e, {"rect3D", "offset", "z"}));
  rect->mutable_extent()->set_width(floatAt(e, {"rect3D", "extent", "width"}));
  rect->mutable_extent()->set_height(floatAt(e, {"rect3D", "extent", "height"}));
  rect->mutable_extent()->set_depth(floatAt(e, {"rect3D", "extent", "depth"}));
  return true;
}

bool checkLocatable(const json& e) {
  return hasText(e, "anchor") && hasFloat(e, {"pose", "orientation", "x"}) &&
         hasFloat(e, {"pose", "orientation", "y"}) && hasFloat(e, {"pose", "orientation", "z"}) &&
         hasFloat(e, {"pose", "orientation", "w"}) && hasFloat(e, {"pose", "position", "x"}) &&
         hasFloat(e, {"pose", "position", "y"}) && hasFloat(e, {"pose", "position", "z"});
}

// Scene files place the room around the head at the default eye height; the
// served poses stand in stage space, 1.7 m higher.
constexpr double kStageHeightOffset = 1.7;

bool fillLocatable(const json& e, kavren::SpatialEntityComponent& c) {
  kavren::Pose* pose = c.mutable_locatable();
  pose->mutable_orientation()->set_x(floatAt(e, {"pose", "orientation", "x"}));
  pose->mutable_orientation()->set_y(floatAt(e, {"pose", "orientation", "y"}));
  pose->mutable_orientation()->set_z(floatAt(e, {"pose", "orientation", "z"}));
  pose->mutable_orientation()->set_w(floatAt(e, {"pose", "orientation", "w"}));
  pose->mutable_position()->set_x(floatAt(e, {"pose", "position", "x"}));
  double y = static_cast<double>(floatAt(e, {"pose", "position", "y"}));
  pose->mutable_position()->set_y(static_cast<float>(y + kStageHeightOffset));
  pose->mutable_position()->set_z(floatAt(e, {"pose", "position", "z"}));
  return true;
}

bool checkRoomLayout(const json& e) {
  return hasText(e, "anchor") && hasText(e, "floor") && hasText(e, "ceiling") && hasArray(e, "walls");
}

bool fillRoomLayout(const json& e, kavren::SpatialEntityComponent& c) {
  if (!allTexts(e["walls"])) {
    return false;
  }
  kavren::RoomLayout* room = c.mutable_roomlayout();
  setLayoutId(e["floor"].get<std::string>(), room->mutable_flooruuid());
  setLayoutId(e["ceiling"].get<std::string>(), room->mutable_ceilinguuid());
  for (const json& wall : e["walls"]) {
    setLayoutId(wall.get<std::string>(), room->add_walluuids());
  }
  return true;
}

bool checkSemanticLabels(const json& e) { return hasText(e, "anchor") && hasArray(e, "labels"); }

bool fillSemanticLabels(const json& e, kavren::SpatialEntityComponent& c) {
  if (!allTexts(e["labels"])) {
    return false;
  }
  std::string joined;
  for (const json& label : e["labels"]) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += label.get<std::string>();
  }
  c.set_semanticlabels(joined);
  return true;
}

bool checkSpaceContainer(const json& e) { return hasText(e, "anchor") && hasArray(e, "spaces"); }

// Contained ids pass through as written.
bool fillSpaceContainer(const json& e, kavren::SpatialEntityComponent& c) {
  if (!allTexts(e["spaces"])) {
    return false;
  }
  kavren::SpaceContainer* container = c.mutable_spacecontainer();
  for (const json& space : e["spaces"]) {
    container->add_uuids()->set_value(space.get<std::string>());
  }
  return true;
}

struct ComponentKind {
  const char* key;      // member of "components"
  const char* message;  // logged at Error before the program ends
  bool (*check)(const json&);
  bool (*fill)(const json&, kavren::SpatialEntityComponent&);
  bool byNormalisedId;  // entity looked up by the normalised "anchor" id
};

// The order in which kinds are read, and so the order of each entity's components.
constexpr std::array<ComponentKind, 6> kComponentKinds = {{
    {"Bounded2D", "Invalid Bounded2D component, exiting", checkBounded2D, fillBounded2D, false},
    {"Bounded3D", "Invalid Bounded3D component, exiting", checkBounded3D, fillBounded3D, false},
    {"Locatable", "Invalid Locatable component, exiting", checkLocatable, fillLocatable, false},
    {"RoomLayout", "Invalid RoomLayout component, exiting", checkRoomLayout, fillRoomLayout, false},
    {"SemanticLabels", "Invalid SemanticLabels component, exiting", checkSemanticLabels, fillSemanticLabels, false},
    {"SpaceContainer", "Invalid SpaceContainer component, exiting", checkSpaceContainer, fillSpaceContainer, true},
}};

bool isList(const json& value) { return value.is_array() || value.is_object(); }

// The two top-level members the reader takes; every other one is reported once.
constexpr std::array<const char*, 2> kTopLevelKeys = {"anchors", "components"};

}  // namespace

std::optional<std::string> getValidAnchorId(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  if (lower.size() == 32) {
    return lower.substr(0, 8) + "-" + lower.substr(8, 4) + "-" + lower.substr(12, 4) + "-" + lower.substr(16, 4) +
           "-" + lower.substr(20);
  }
  if (lower.size() == 36) {
    return lower;
  }
  return std::nullopt;
}

std::optional<kavren::GetSpatialEntitiesResponse> parseJsonToGetSpatialEntitiesResponse(const json& scene) {
  kavren::GetSpatialEntitiesResponse answer;
  if (scene.is_null()) {
    return answer;
  }
  if (!scene.is_object()) {
    AMBREL_LOG_ERROR("Invalid scene document, exiting");
    return std::nullopt;
  }
  // A misspelt key or a file in another form would otherwise be served as an
  // empty room without a word.
  for (const auto& [key, value] : scene.items()) {
    if (std::find(kTopLevelKeys.begin(), kTopLevelKeys.end(), key) == kTopLevelKeys.end()) {
      AMBREL_LOG_WARNING("Unknown top-level key \"{}\" in the scene file, ignored", key);
    }
  }
  if (member(scene, "anchors") == nullptr && member(scene, "components") == nullptr) {
    AMBREL_LOG_ERROR(
        "The scene file holds neither \"anchors\" nor \"components\": expected an object with an \"anchors\" list "
        "of ids and \"components\" by kind (a file written by --newJsonFormat is not a scene file), exiting");
    return std::nullopt;
  }

  // Anchor text as written -> index of the entity it made (the last one for a repeated text).
  std::unordered_map<std::string, int> entityByAnchor;

  if (const json* anchors = member(scene, "anchors")) {
    if (!isList(*anchors)) {
      AMBREL_LOG_ERROR("Invalid anchors, exiting");
      return std::nullopt;
    }
    for (const json* element : elementsOf(*anchors)) {
      if (!element->is_string()) {
        AMBREL_LOG_ERROR("Invalid anchors, exiting");
        return std::nullopt;
      }
      kavren::SpatialEntity* entity = answer.add_spatialentities();
      const std::string& text = element->get_ref<const std::string&>();
      if (std::optional<std::string> id = anchorIdOrWarn(text)) {
        entity->mutable_uuid()->set_value(*id);
        entityByAnchor[text] = answer.spatialentities_size() - 1;
      }
    }
  }

  const json* components = member(scene, "components");
  if (components != nullptr && !components->is_object()) {
    AMBREL_LOG_ERROR("Invalid components, exiting");
    return std::nullopt;
  }
  for (const ComponentKind& kind : kComponentKinds) {
    const json* list = components != nullptr ? member(*components, kind.key) : nullptr;
    if (list == nullptr) {
      continue;
    }
    if (!isList(*list)) {
      AMBREL_LOG_ERROR("{}", kind.message);
      return std::nullopt;
    }
    for (const json* entry : elementsOf(*list)) {
      if (!kind.check(*entry)) {
        AMBREL_LOG_ERROR("{}", kind.message);
        return std::nullopt;
      }
      const std::string& anchor = (*entry)["anchor"].get_ref<const std::string&>();
      std::string lookup = anchor;
      if (kind.byNormalisedId) {
        std::optional<std::string> id = anchorIdOrWarn(anchor);
        if (!id) {
          continue;
        }
        lookup = *id;
      }
      auto found = entityByAnchor.find(lookup);
      if (found == entityByAnchor.end()) {
        continue;
      }
      kavren::SpatialEntityComponent component;
      if (!kind.fill(*entry, component)) {
        AMBREL_LOG_ERROR("{}", kind.message);
        return std::nullopt;
      }
      *answer.mutable_spatialentities(found->second)->add_components() = std::move(component);
    }
  }
  return answer;
}

bool writeConvertedSceneFile(const kavren::GetSpatialEntitiesResponse& answer, const std::string& path) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(answer, &text, options).ok()) {
    return false;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    return false;
  }
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  return static_cast<bool>(file);
}

}  // namespace ambrel
