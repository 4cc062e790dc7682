/*
 * Moves anchors between AnchorManager registries and two outside forms: JSON documents, which are
 * read and written, and entities from the environment server, which are only read. An import has
 * two stages: the parser first indexes the raw data by anchor uuid, then the serializer walks that
 * index, applies its filter and has the parser fill one component at a time in the target
 * registry. The index is replaced by the next import, so the serializer's mutex covers the whole
 * sequence. The JSON writer and reader use separate tables, whose component names and keys have to
 * agree.
 */
#include "spatial_anchors/serializer/sim_anchor_parser.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <set>
#include <stdexcept>

#include "logs/sim_log.h"
#include "sim_pose.h"
#include "sim_space_data.h"
#include "spatial_anchors/sim_anchor_spaces.h"

namespace tessaly {

using nlohmann::json;

namespace {

// Numbers are written as the double value of the float field, so 0.1f prints
// as 0.10000000149011612 and 1 as 1.0.
json num(float value) { return json(static_cast<double>(value)); }

json uuidJson(const AnchorUuid& uuid) { return utils::to_string(uuid); }

// A value that is not a string fails with the JSON library's error, and a malformed uuid with the
// error of parseAnchorUuidText.
AnchorUuid uuidFrom(const json& value) { return parseAnchorUuidText(value.get<std::string>()); }

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The reading messages of the components whose keys hold numbers.
constexpr const char* kPoseMessage = "Anchor Serializer: failed to deserialize \"pose\" from locatable component.";
constexpr const char* kRect2DMessage =
    "Anchor Serializer: failed to deserialize \"rect2D\" from bounded 2D component.";
constexpr const char* kRect3DMessage =
    "Anchor Serializer: failed to deserialize \"rect3D\" from bounded 3D component.";
constexpr const char* kVerticesMessage =
    "Anchor Serializer: failed to deserialize \"vertices\" from triangle mesh component.";
constexpr const char* kIndicesMessage =
    "Anchor Serializer: failed to deserialize \"indices\" from triangle mesh component.";

// A single-precision field. A number outside the float range (1e39) would
// become infinity, which the writer cannot put into a file: refused with the
// component's message. Other value types fail with the JSON library's error.
float readFloat(const json& value, const char* message) {
  // Integers skip the range test: even the largest 64-bit one, about 1.8e19, is far below FLT_MAX,
  // about 3.4e38.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(FLT_MAX)) fail(message);
  }
  return value.get<float>();
}

// A 32-bit index: an integer keeps its low 32 bits and a floating-point value
// is truncated. A floating-point value whose truncation has no 32-bit unsigned
// value (-1 or below, 2^32 or above) is refused with the component's message.
std::uint32_t readIndex(const json& value, const char* message) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. -0.5
    // passes and becomes 0, and 4294967295.5 becomes 4294967295. Converting a value outside this
    // range to an unsigned integer would be undefined behaviour.
    if (!(number > -1.0 && number < 4294967296.0)) fail(message);
    return static_cast<std::uint32_t>(number);
  }
  // Going through a signed 64-bit value lets negative integers in: -1 becomes 4294967295, and
  // 4294967296 wraps to 0.
  return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

// The JSON library turns a braced list into an object when its entries are pairs that start with a
// string, which is how the nested braces here and below become keys and values.
json vec3(const XrVector3f& v) { return {{"x", num(v.x)}, {"y", num(v.y)}, {"z", num(v.z)}}; }
// The message covers numbers that do not fit a float. A missing coordinate makes at() throw the
// JSON library's own error.
XrVector3f readVec3(const json& j, const char* message) {
  return {readFloat(j.at("x"), message), readFloat(j.at("y"), message), readFloat(j.at("z"), message)};
}

json poseJson(const XrPosef& p) {
  return {{"orientation",
           {{"x", num(p.orientation.x)}, {"y", num(p.orientation.y)}, {"z", num(p.orientation.z)},
            {"w", num(p.orientation.w)}}},
          {"position", vec3(p.position)}};
}
XrPosef readPose(const json& j) {
  const json& o = j.at("orientation");
  XrPosef p{};
  p.orientation = {readFloat(o.at("x"), kPoseMessage), readFloat(o.at("y"), kPoseMessage),
                   readFloat(o.at("z"), kPoseMessage), readFloat(o.at("w"), kPoseMessage)};
  p.position = readVec3(j.at("position"), kPoseMessage);
  return p;
}

// Reads a required key through `read`; a missing key or a non-object element
// gives `message`, inner errors come from the JSON library.
template <typename F>
void readKey(const json& element, const char* key, const char* message, F&& read) {
  // The object test comes first because the element may be of another JSON type, on which at()
  // would throw a library error instead of the component's message.
  if (!element.is_object() || !element.contains(key)) fail(message);
  read(element.at(key));
}

// "labels", "walls" and "spaces": null or empty keeps the list as it was.
bool emptyList(const json& value) { return value.is_null() || value.empty(); }

// Builds a new list, so a malformed entry throws before the caller's list is replaced.
std::vector<AnchorUuid> readUuidList(const json& value) {
  std::vector<AnchorUuid> out;
  for (const json& entry : value) {
    out.push_back(uuidFrom(entry));
  }
  return out;
}

json uuidList(const std::vector<AnchorUuid>& list) {
  // Starts as an array so that an empty list is written as [] and not as null.
  json out = json::array();
  for (const auto& uuid : list) out.push_back(uuidJson(uuid));
  return out;
}

// The writer's table, built on first use. A row adds the fields of its own type to an element that
// already holds "anchor" and "enabled", which is why the storable and sharable rows write nothing.
// The static casts depend on the row's type matching the component passed in; serialize keeps to
// this by fetching the component with that same type.
const std::vector<std::pair<XrSpaceComponentTypeQV, AnchorParserJson::ComponentSerializer>>& componentSerializers() {
  static const std::vector<std::pair<XrSpaceComponentTypeQV, AnchorParserJson::ComponentSerializer>> table = {
      {XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV,
       {"Locatable",
        [](json& e, const IAnchorComponent& c) { e["pose"] = poseJson(static_cast<const LocatableComponent&>(c).pose); }}},
      {XR_SPACE_COMPONENT_TYPE_STORABLE_QV, {"Storable", [](json&, const IAnchorComponent&) {}}},
      {XR_SPACE_COMPONENT_TYPE_SHARABLE_QV, {"Sharable", [](json&, const IAnchorComponent&) {}}},
      {XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV,
       {"Bounded2D",
        [](json& e, const IAnchorComponent& c) {
          const XrRect2Df& r = static_cast<const Bounded2DComponent&>(c).rect2D;
          e["rect2D"] = {{"extent", {{"width", num(r.extent.width)}, {"height", num(r.extent.height)}}},
                         {"offset", {{"x", num(r.offset.x)}, {"y", num(r.offset.y)}}}};
        }}},
      {XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV,
       {"Bounded3D",
        [](json& e, const IAnchorComponent& c) {
          const XrRect3DfQV& r = static_cast<const Bounded3DComponent&>(c).rect3D;
          e["rect3D"] = {{"extent",
                          {{"width", num(r.extent.width)}, {"height", num(r.extent.height)}, {"depth", num(r.extent.depth)}}},
                         {"offset", {{"x", num(r.offset.x)}, {"y", num(r.offset.y)}, {"z", num(r.offset.z)}}}};
        }}},
      {XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV,
       {"SemanticLabels",
        [](json& e, const IAnchorComponent& c) {
          e["labels"] = static_cast<const SemanticLabelsComponent&>(c).labels;
        }}},
      {XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV,
       {"RoomLayout",
        [](json& e, const IAnchorComponent& c) {
          const auto& r = static_cast<const RoomLayoutComponent&>(c);
          // Floor and ceiling are written even when nil, because the reader treats a missing key
          // as an error.
          e["floor"] = uuidJson(r.floor);
          e["ceiling"] = uuidJson(r.ceiling);
          e["walls"] = uuidList(r.walls);
        }}},
      {XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV,
       {"SpaceContainer",
        [](json& e, const IAnchorComponent& c) {
          e["spaces"] = uuidList(static_cast<const SpaceContainerComponent&>(c).spaces);
        }}},
      {XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA,
       {"TriangleMesh",
        [](json& e, const IAnchorComponent& c) {
          const auto& m = static_cast<const TriangleMeshComponent&>(c);
          json vertices = json::array();
          for (const auto& v : m.vertices) vertices.push_back(vec3(v));
          e["vertices"] = vertices;
          e["indices"] = m.indices;
        }}},
      {XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA,
       {"DynamicObject",
        [](json& e, const IAnchorComponent& c) {
          // Written as a number. The reader keeps values from 0 to 0x7FFFFFFF and turns the rest
          // into the keyboard class.
          e["classType"] = static_cast<std::int64_t>(static_cast<const DynamicObjectComponent&>(c).classType);
        }}},
  };
  return table;
}

}  // namespace

// Accepts 32 hex digits, or 36 characters with hyphens in the 8-4-4-4-12 layout, in upper or lower
// case and with or without one pair of braces around them. Anything else throws, with the input as
// it was given in the message.
AnchorUuid parseAnchorUuidText(const std::string& input) {
  std::string text = input;
  // The size test has to come first: front() and back() are undefined on an empty string.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  bool wellFormed = text.size() == 36 || text.size() == 32;
  for (size_t i = 0; wellFormed && i < text.size(); ++i) {
    // In the 36-character form the four hyphens are checked but not collected, which leaves the
    // same 32 digits as the short form.
    const bool hyphenPlace = text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphenPlace) {
      wellFormed = text[i] == '-';
    } else {
      // The cast matters for bytes above 127: where char is signed they are negative, and the
      // character functions are undefined for such values.
      wellFormed = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
      digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
    }
  }
  if (!wellFormed || digits.size() != 32) {
    throw std::runtime_error("invalid uuid string \"" + input + "\"");
  }
  AnchorUuid uuid{};
  for (size_t i = 0; i < 16; ++i) {
    // Two digits make one byte, in reading order: "1f" gives 31. The digits were checked above, so
    // stoi cannot fail here.
    uuid.data[i] = static_cast<std::uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
  }
  return uuid;
}

namespace {
// JSON has no infinity or NaN: the library would print them as null, which
// reads back as no number at all.
bool allNumbersFinite(const json& value) {
  // Walks the document recursively and stops at the first infinity or NaN. Integers, strings,
  // booleans and null count as finite, as do empty arrays and objects.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const json& inner : value) {
      if (!allNumbersFinite(inner)) return false;
    }
  }
  return true;
}
}  // namespace

std::string printAnchorDocument(const json& document) {
  // What cannot be read back is not written: a field that is not finite
  // fails the printing step, as labels that are not UTF-8 do.
  if (!allNumbersFinite(document)) {
    fail("Anchor Serializer: a number that is not finite cannot be written.");
  }
  // Four-space indentation, with non-ASCII text kept as UTF-8. The strict handler throws on
  // invalid UTF-8 instead of replacing or dropping the bytes.
  return document.dump(4, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
}

// The reader's table. Its names must equal those in componentSerializers, since a list is written
// under one and looked up under the other. Most rows build the value aside and assign it at the
// end, so an error halfway through leaves the old field in place.
AnchorParserJson::AnchorParserJson() {
  componentDeserializers = {
      {XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV,
       {"Locatable",
        [](const json& e, IAnchorComponent& c) {
          readKey(e, "pose", kPoseMessage,
                  [&](const json& v) { static_cast<LocatableComponent&>(c).pose = readPose(v); });
        }}},
      {XR_SPACE_COMPONENT_TYPE_STORABLE_QV, {"Storable", [](const json&, IAnchorComponent&) {}}},
      {XR_SPACE_COMPONENT_TYPE_SHARABLE_QV, {"Sharable", [](const json&, IAnchorComponent&) {}}},
      {XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV,
       {"Bounded2D",
        [](const json& e, IAnchorComponent& c) {
          // The rectangle is assigned after its four numbers have been read, so a missing or
          // oversized one does not leave it half filled.
          readKey(e, "rect2D", kRect2DMessage, [&](const json& v) {
                    const auto number = [](const json& n) { return readFloat(n, kRect2DMessage); };
                    XrRect2Df r{};
                    r.extent = {number(v.at("extent").at("width")), number(v.at("extent").at("height"))};
                    r.offset = {number(v.at("offset").at("x")), number(v.at("offset").at("y"))};
                    static_cast<Bounded2DComponent&>(c).rect2D = r;
                  });
        }}},
      {XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV,
       {"Bounded3D",
        [](const json& e, IAnchorComponent& c) {
          readKey(e, "rect3D", kRect3DMessage, [&](const json& v) {
                    const auto number = [](const json& n) { return readFloat(n, kRect3DMessage); };
                    XrRect3DfQV r{};
                    const json& x = v.at("extent");
                    r.extent = {number(x.at("width")), number(x.at("height")), number(x.at("depth"))};
                    r.offset = {number(v.at("offset").at("x")), number(v.at("offset").at("y")),
                                number(v.at("offset").at("z"))};
                    static_cast<Bounded3DComponent&>(c).rect3D = r;
                  });
        }}},
      {XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA,
       {"DynamicObject",
        [](const json& e, IAnchorComponent& c) {
          readKey(e, "classType",
                  "Anchor Serializer: failed to deserialize \"classType\" from dynamic object component.",
                  [&](const json& v) {
                    // An integer the class enumeration can hold (0 to 0x7FFFFFFF) reads
                    // back as written; anything else is a keyboard.
                    const bool inRange =
                        v.is_number_unsigned() ? v.get<std::uint64_t>() <= 0x7FFFFFFFu
                                               : v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
                                                     v.get<std::int64_t>() <= 0x7FFFFFFF;
                    // For example 5 is kept, while -1, 1.5, 2147483648 and the text "5" become the
                    // keyboard class without an error.
                    static_cast<DynamicObjectComponent&>(c).classType =
                        inRange ? static_cast<XrDynamicObjectClassVEXA>(v.get<std::int64_t>())
                                : XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA;
                  });
        }}},
      {XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA,
       {"TriangleMesh",
        [](const json& e, IAnchorComponent& c) {
          auto& m = static_cast<TriangleMeshComponent&>(c);
          // Vertices are stored before the indices are looked at, so an error in the indices
          // leaves the new vertices in the component.
          readKey(e, "vertices", kVerticesMessage, [&](const json& v) {
                    std::vector<XrVector3f> vertices;
                    for (const json& p : v) vertices.push_back(readVec3(p, kVerticesMessage));
                    m.vertices = std::move(vertices);
                  });
          readKey(e, "indices", kIndicesMessage, [&](const json& v) {
                    std::vector<std::uint32_t> indices;
                    for (const json& i : v) indices.push_back(readIndex(i, kIndicesMessage));
                    m.indices = std::move(indices);
                  });
        }}},
      {XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV,
       {"RoomLayout",
        [](const json& e, IAnchorComponent& c) {
          auto& r = static_cast<RoomLayoutComponent&>(c);
          readKey(e, "floor", "Anchor Serializer: failed to deserialize \"floor\" from room layout component.",
                  [&](const json& v) { r.floor = uuidFrom(v); });
          readKey(e, "ceiling", "Anchor Serializer: failed to deserialize \"ceiling\" from room layout component.",
                  [&](const json& v) { r.ceiling = uuidFrom(v); });
          // The key is required although its value may be null or []. Either of these leaves
          // r.walls alone, so reading into a component that already has walls does not clear them.
          // Labels and contained spaces below follow the same rule.
          readKey(e, "walls", "Anchor Serializer: failed to deserialize \"walls\" from room layout component.",
                  [&](const json& v) {
                    if (!emptyList(v)) r.walls = readUuidList(v);
                  });
        }}},
      {XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV,
       {"SemanticLabels",
        [](const json& e, IAnchorComponent& c) {
          readKey(e, "labels", "Anchor Serializer: failed to deserialize \"labels\" from semantic labels component.",
                  [&](const json& v) {
                    if (!emptyList(v)) static_cast<SemanticLabelsComponent&>(c).labels = v.get<std::vector<std::string>>();
                  });
        }}},
      {XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV,
       {"SpaceContainer",
        [](const json& e, IAnchorComponent& c) {
          readKey(e, "spaces", "Anchor Serializer: failed to deserialize \"spaces\" from space container component.",
                  [&](const json& v) {
                    if (!emptyList(v)) static_cast<SpaceContainerComponent&>(c).spaces = readUuidList(v);
                  });
        }}},
  };
}

// Sorts the raw elements by anchor and component type without reading their fields;
// deserializeAnchor does that later. The format must be an AnchorDataFormatJson, as the cast is
// not checked at run time.
void AnchorParserJson::deserialize(const std::shared_ptr<AnchorDataFormat>& format) {
  // Cleared before the checks, so a document that is refused leaves an empty index and not the
  // anchors of the previous one.
  anchors.clear();
  const json& document = std::static_pointer_cast<AnchorDataFormatJson>(format)->json;
  // "anchors" has to be present, but its entries are not read: the ids come from the component
  // elements. An anchor listed there without a component therefore gets no entry in the index.
  if (!document.is_object() || !document.contains("anchors")) {
    fail("Anchor Parser: JSON data is missing \"anchors\" array.");
  }
  if (!document.contains("components")) {
    fail("Anchor Parser: JSON data is missing \"components\" object.");
  }
  const json& components = document.at("components");
  // A null here is what serialize writes for a registry without components, so it counts as an
  // empty document and not as an error.
  if (!components.is_object()) return;
  for (const auto& [type, deserializer] : componentDeserializers) {
    auto list = components.find(deserializer.name);
    // A component list may be missing, and a value that is not an array is passed over. Names that
    // are not in the table are not looked at.
    if (list == components.end() || !list->is_array()) continue;
    for (const json& element : *list) {
      if (!element.is_object() || !element.contains("anchor")) {
        fail("Anchor Serializer: JSON data is missing \"anchor\" field for component element.");
      }
      // A malformed uuid throws and ends the load, whereas the environment server's parser skips
      // such an entity.
      const AnchorUuid uuid = uuidFrom(element.at("anchor"));
      // The first element for a uuid creates the entry, and lists of other types add to it. If one
      // list names the same anchor twice, the later element wins.
      Anchor& anchor = anchors[uuid];
      anchor.uuid = uuid;
      anchor.components[type] = element;
    }
  }
}

std::vector<AnchorUuid> AnchorParserJson::getAnchorIDs() const {
  std::vector<AnchorUuid> out;
  for (const auto& entry : anchors) out.push_back(entry.first);
  return out;
}

// An unknown uuid gives an empty list, not an error.
std::vector<XrSpaceComponentTypeQV> AnchorParserJson::getAvailableAnchorComponents(const AnchorUuid& uuid) const {
  std::vector<XrSpaceComponentTypeQV> out;
  auto it = anchors.find(uuid);
  if (it != anchors.end()) {
    for (const auto& entry : it->second.components) out.push_back(entry.first);
  }
  return out;
}

// False means that the index has no such anchor or component, and the component is then left as it
// was. An element that exists but is malformed throws instead.
bool AnchorParserJson::deserializeAnchor(const AnchorUuid& uuid, XrSpaceComponentTypeQV type,
                                         IAnchorComponent& component) {
  auto anchor = anchors.find(uuid);
  if (anchor == anchors.end()) return false;
  auto element = anchor->second.components.find(type);
  if (element == anchor->second.components.end()) return false;
  const json& e = element->second;
  if (!e.is_object() || !e.contains("enabled")) {
    fail("Anchor Serializer: JSON data is missing \"enabled\" field for component element.");
  }
  // Set before the type's own fields, so it is already changed if reading those throws. A value
  // that is not a boolean is a library error.
  component.enabled = e.at("enabled").get<bool>();
  for (const auto& [t, deserializer] : componentDeserializers) {
    if (t == type) {
      deserializer.deserialize(e, component);
      break;
    }
  }
  return true;
}

// Builds the document in memory; printAnchorDocument turns such a document into text and refuses
// what could not be read back.
std::shared_ptr<AnchorDataFormat> AnchorParserJson::serialize(const AnchorManager& manager) {
  auto format = std::make_shared<AnchorDataFormatJson>();
  json& document = format->json;
  std::vector<AnchorUuid> all;
  manager.getAllAnchorUUIDs(all);
  document["anchors"] = json::array();
  // Stays null until the first element is added: indexing a null value by name makes it an object,
  // and push_back on a null entry makes it an array. A component type without owners thus gets no
  // key.
  document["components"] = nullptr;
  const AnchorUuid nil{};
  for (const auto& uuid : all) {
    // The nil uuid stands for "no anchor" and is never written.
    if (uuid != nil) document["anchors"].push_back(uuidJson(uuid));
  }
  for (const auto& [type, serializer] : componentSerializers()) {
    std::vector<AnchorUuid> owners;
    manager.getAllAnchorsWithComponent(type, owners);
    // Sorted by uuid so that the element order does not depend on how the registry lists its
    // owners.
    std::sort(owners.begin(), owners.end());
    for (const auto& uuid : owners) {
      if (uuid == nil) continue;
      const IAnchorComponent* component = manager.getComponentByType(uuid, type);
      // An owner whose component cannot be fetched is left out instead of being dereferenced.
      if (component == nullptr) continue;
      json element = {{"anchor", uuidJson(uuid)}, {"enabled", component->enabled}};
      serializer.serialize(element, *component);
      document["components"][serializer.name].push_back(std::move(element));
    }
  }
  return format;
}

// ---- environment server ----

void AnchorParserGrpc::deserialize(const std::shared_ptr<AnchorDataFormat>& format) {
  // Entities are kept whole and taken apart later in deserializeAnchor. If two share a uuid, the
  // later one replaces the earlier, including its components.
  anchors.clear();
  for (const kavren::SpatialAnchor& entity : std::static_pointer_cast<AnchorDataFormatGrpc>(format)->anchors) {
    AnchorUuid uuid{};
    try {
      uuid = parseAnchorUuidText(entity.uuid);
    } catch (const std::exception& e) {
      // One unreadable uuid costs that entity alone; the rest are still loaded.
      SIM_LOG(Error, "Skipping served entity with unreadable uuid \"%s\": %s", entity.uuid.c_str(), e.what());
      continue;
    }
    anchors[uuid] = entity;
  }
}

std::vector<AnchorUuid> AnchorParserGrpc::getAnchorIDs() const {
  std::vector<AnchorUuid> out;
  for (const auto& entry : anchors) out.push_back(entry.first);
  return out;
}

std::vector<XrSpaceComponentTypeQV> AnchorParserGrpc::getAvailableAnchorComponents(const AnchorUuid& uuid) const {
  std::vector<XrSpaceComponentTypeQV> out;
  auto it = anchors.find(uuid);
  if (it != anchors.end()) {
    for (const auto& component : it->second.components) {
      // The served type number is passed on unchecked. One that the switch in deserializeAnchor
      // does not know ends in its default branch.
      out.push_back(static_cast<XrSpaceComponentTypeQV>(component.type));
    }
  }
  return out;
}

// Fills the component from the first served entry of the type. Served entries carry no enabled
// flag that is read here, so the flag is set by type. The value is a variant, and std::get throws
// if it does not hold what the type calls for.
bool AnchorParserGrpc::deserializeAnchor(const AnchorUuid& uuid, XrSpaceComponentTypeQV type,
                                         IAnchorComponent& component) {
  auto it = anchors.find(uuid);
  if (it == anchors.end()) return false;
  const kavren::SpatialAnchor::Component* served = nullptr;
  for (const auto& c : it->second.components) {
    if (c.type == static_cast<std::int32_t>(type)) {
      served = &c;
      break;
    }
  }
  if (served == nullptr) return false;
  // A malformed uuid inside a component throws here, unlike the entity's own uuid, which is logged
  // and skipped on load.
  const auto uuids = [](const std::vector<std::string>& texts) {
    std::vector<AnchorUuid> out;
    for (const auto& t : texts) out.push_back(parseAnchorUuidText(t));
    return out;
  };
  switch (type) {
    case XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV: {
      // Served poses are in stage space; the stored pose is relative to the
      // default view offset.
      const XrPosef servedPose = std::get<XrPosef>(served->value);
      const XrPosefImpl offset = XrSpaceData::getDefaultViewOffset();
      // The inverse undoes the offset: if it only raises the view by 1.5, a served height of 2 is
      // stored as 0.5.
      const XrPosefImpl local = offset.getInverted() * XrPosefImpl(servedPose);
      static_cast<LocatableComponent&>(component).pose = local;
      // The pose is filled in, but the component is left disabled, unlike the other types that
      // carry a value.
      component.enabled = false;
      break;
    }
    case XR_SPACE_COMPONENT_TYPE_STORABLE_QV:
      // Nothing is set, so the enabled flag keeps the value the component came with.
      break;
    case XR_SPACE_COMPONENT_TYPE_SHARABLE_QV:
      component.enabled = true;
      break;
    case XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV:
      static_cast<Bounded2DComponent&>(component).rect2D = std::get<XrRect2Df>(served->value);
      component.enabled = true;
      break;
    case XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV:
      static_cast<Bounded3DComponent&>(component).rect3D = std::get<XrRect3DfQV>(served->value);
      component.enabled = true;
      break;
    case XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV:
      static_cast<SemanticLabelsComponent&>(component).labels = std::get<std::vector<std::string>>(served->value);
      component.enabled = true;
      break;
    case XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV: {
      const auto& layout = std::get<kavren::SpatialAnchor::RoomLayout>(served->value);
      auto& r = static_cast<RoomLayoutComponent&>(component);
      r.floor = parseAnchorUuidText(layout.floorUuid);
      r.ceiling = parseAnchorUuidText(layout.ceilingUuid);
      r.walls = uuids(layout.wallUuids);
      component.enabled = true;
      break;
    }
    case XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV:
      static_cast<SpaceContainerComponent&>(component).spaces =
          uuids(std::get<kavren::SpatialAnchor::SpaceContainer>(served->value).uuids);
      component.enabled = true;
      break;
    case XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA: {
      const auto& mesh = std::get<kavren::SpatialAnchor::TriangleMesh>(served->value);
      auto& m = static_cast<TriangleMeshComponent&>(component);
      m.vertices = mesh.vertices;
      m.indices = mesh.indices;
      component.enabled = true;
      break;
    }
    case XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA:
      // Only the exact text "keyboard" maps to the keyboard class. Other text becomes 0x7FFFFFFF,
      // the top of the range that the JSON reader accepts, so it survives a JSON round trip and
      // does not turn into a keyboard.
      static_cast<DynamicObjectComponent&>(component).classType =
          std::get<kavren::SpatialAnchor::DynamicObject>(served->value).classType == "keyboard"
              ? XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA
              : static_cast<XrDynamicObjectClassVEXA>(0x7FFFFFFF);
      component.enabled = true;
      break;
    default:
      // An unknown type leaves the component untouched, yet the function still returns true.
      break;
  }
  return true;
}

std::shared_ptr<AnchorDataFormat> AnchorParserGrpc::serialize(const AnchorManager&) {
  // The environment server cannot be written to.
  return std::make_shared<AnchorDataFormatGrpc>(emptyList);
}

// ---- serializer ----

AnchorSerializer::AnchorSerializer(std::shared_ptr<AnchorParser> p, std::shared_ptr<AnchorQueryFilter> f)
    : parser(std::move(p)), filter(std::move(f)) {}

// Without a filter everything passes, here and in the component test below.
bool AnchorSerializer::testUUIDFilter(const AnchorUuid& uuid) const { return !filter || filter->passesUuid(uuid); }

bool AnchorSerializer::testComponentFilter(XrSpaceComponentTypeQV type) const {
  return !filter || filter->passesComponentType(type);
}

// Shared by both import methods, which hold the mutex while it runs; it does not lock by itself.
// Returns the uuids that were imported, sorted and without repeats.
std::vector<AnchorUuid> AnchorSerializer::importInto(const std::shared_ptr<AnchorDataFormat>& format,
                                                     AnchorManager& target) {
  // Runs before the target is touched, so a document refused at this stage changes nothing in it.
  parser->deserialize(format);
  std::set<AnchorUuid> result;
  for (const AnchorUuid& uuid : parser->getAnchorIDs()) {
    if (!testUUIDFilter(uuid)) continue;
    const auto types = parser->getAvailableAnchorComponents(uuid);
    // The component filter picks anchors, not components: one matching type is enough, and the
    // loop below then imports the anchor with its other types as well. A filter that passes only
    // labels still brings in the pose of a labelled anchor. An anchor without components is
    // skipped, since none_of is true for an empty list.
    if (std::none_of(types.begin(), types.end(), [&](auto t) { return testComponentFilter(t); })) continue;
    for (const auto type : types) {
      target.createAnchorWithId(uuid);
      target.addComponentByType(uuid, type);
      // Filled under the registry's lock, so readers of a live registry never
      // see a half-written component.
      target.updateComponentStatus(uuid, type,
                                   [&](IAnchorComponent& component) { parser->deserializeAnchor(uuid, type, component); });
      result.insert(uuid);
    }
  }
  return {result.begin(), result.end()};
}

// Imports into the caller's registry and leaves the serializer's own one alone. The lock is still
// needed, because the parser's index is shared with the other import method.
std::vector<AnchorUuid> AnchorSerializer::deserializeManager(const std::shared_ptr<AnchorDataFormat>& format,
                                                             AnchorManager& target) {
  std::lock_guard<std::mutex> lock(mutex);
  return importInto(format, target);
}

void AnchorSerializer::deserialize(const std::shared_ptr<AnchorDataFormat>& format) {
  std::lock_guard<std::mutex> lock(mutex);
  importInto(format, manager);
}

// Writes the serializer's own registry, filled by deserialize and addAnchor. The filter plays no
// part here.
std::shared_ptr<AnchorDataFormat> AnchorSerializer::serialize() const {
  std::lock_guard<std::mutex> lock(mutex);
  return parser->serialize(manager);
}

void AnchorSerializer::addAnchor(const AnchorManager& source, const AnchorUuid& uuid) {
  std::lock_guard<std::mutex> lock(mutex);
  // Created before the components are looked at, so an anchor without any is still listed under
  // "anchors" when written.
  manager.createAnchorWithId(uuid);
  std::vector<XrSpaceComponentTypeQV> types;
  source.getAvailableComponents(uuid, types);
  for (const auto type : types) {
    // Copied under the source registry's lock into a scratch registry first.
    AnchorManager scratch;
    // The scratch registry is new for each type and holds just this component on its way from the
    // source to the serializer's registry.
    scratch.addComponentByType(uuid, type);
    bool copied = false;
    switch (type) {
// The type is known only at run time, while copyComponent needs it as a template argument, so each
// case names one component class. A new component type needs a line here, a row in both JSON
// tables and a case in the environment server's switch.
#define TESSALY_COPY(T)                                                    \
  case T::kType:                                                           \
    if (auto value = source.copyComponent<T>(uuid)) {                      \
      scratch.copyComponentByType(uuid, type, &*value);                    \
      copied = true;                                                       \
    }                                                                      \
    break;
      TESSALY_COPY(LocatableComponent)
      TESSALY_COPY(StorableComponent)
      TESSALY_COPY(SharableComponent)
      TESSALY_COPY(Bounded2DComponent)
      TESSALY_COPY(Bounded3DComponent)
      TESSALY_COPY(SemanticLabelsComponent)
      TESSALY_COPY(RoomLayoutComponent)
      TESSALY_COPY(SpaceContainerComponent)
      TESSALY_COPY(TriangleMeshComponent)
      TESSALY_COPY(DynamicObjectComponent)
#undef TESSALY_COPY
      default:
        // A type without a case above is not copied and so does not reach the serializer's
        // registry.
        break;
    }
    // The component may be gone from the source since its types were listed. Adding it only after
    // a successful copy avoids a default-valued component in the output.
    if (copied) {
      manager.addComponentByType(uuid, type);
      manager.copyComponentByType(uuid, type, scratch.getComponentByType(uuid, type));
    }
  }
}

// Affects the serializer's own registry alone; the registry the anchor was copied from keeps it.
void AnchorSerializer::removeAnchor(const AnchorUuid& uuid) {
  std::lock_guard<std::mutex> lock(mutex);
  manager.destroyAnchor(uuid);
}

}  // namespace tessaly
