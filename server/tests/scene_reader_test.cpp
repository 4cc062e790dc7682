// The scene file reader, in process: which documents are read into which
// entity answer, and which are refused with which message.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "scene_reader.h"
#include "test_support.h"

namespace {

using ambrel::getValidAnchorId;
using ambrel::parseJsonToGetSpatialEntitiesResponse;
using ambrel_test::LogCapture;

// Both ids are already in the normal form, 36 lower-case characters with dashes, so normalising
// them changes nothing and the same text can stand in a scene and in its expected answer. They
// differ only in the last digit.
constexpr const char* kA = "0123abcd-0000-4000-8000-00000000000a";
constexpr const char* kB = "0123abcd-0000-4000-8000-00000000000b";

// Text that does not parse is reported with EXPECT, since gtest's ASSERT macros cannot be used in
// a function that returns a value. The caller then still gets a message, whatever was parsed of
// it.
kavren::GetSpatialEntitiesResponse fromText(const std::string& text) {
  kavren::GetSpatialEntitiesResponse answer;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &answer)) << text;
  return answer;
}

// Replaces every "$A" / "$B" with the two test ids.
std::string withIds(std::string text) {
  for (auto [token, id] : {std::pair{"$A", kA}, std::pair{"$B", kB}}) {
    // The search starts again from the front after each replacement. It ends because the ids
    // contain no "$", so every pass leaves one token fewer.
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
      // The 2 is the length of a token. A longer token name would leave its tail in the text.
      text.replace(at, 2, id);
    }
  }
  return text;
}

// Only the length decides whether an id is accepted. At 32 characters dashes go in after the 8th,
// 12th, 16th and 20th, at 36 the text keeps its shape, and both are lower-cased. The lengths 31,
// 35 and 0 give no id.
TEST(AnchorId, NormalisesLengthsThirtyTwoAndThirtySix) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"0123456789ABCDEF0123456789abcdef", "01234567-89ab-cdef-0123-456789abcdef"},
      {"01234567-89AB-CDEF-0123-456789ABCDEF", "01234567-89ab-cdef-0123-456789abcdef"},
      // Dash places are not examined, nor are the characters hex digits.
      {"0123456789abcdef0123456789abcdef----", "0123456789abcdef0123456789abcdef----"},
      {"ZZZZZZZZzzzzzzzzZZZZZZZZzzzzzzzz", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"},
      {"01234567-89ab-cdef-0123-456789abcde", std::nullopt},
      {"0123456789abcdef0123456789abcde", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getValidAnchorId(c.in), c.out) << c.in;
  }
}

// One scene that must be read. The scene and expected texts both go through withIds before use,
// but the logged lines are compared as they stand, so an id in them has to be written out.
struct ReadCase {
  const char* name;
  const char* scene;     // JSON, with $A / $B for the test ids
  const char* expected;  // text form of the answer
  // Each of these lines must appear exactly once in the log. Further lines do not fail the case,
  // so an empty list does not claim that nothing was logged.
  std::vector<const char*> logged = {};
};

// The reader makes one entity per listed anchor, in list order, and then hangs components on them.
// A component whose anchor is not listed is dropped without failing the document. A top-level null
// and a document with just one of the two members are valid scenes too.
TEST(SceneReader, ReadsDocumentsIntoTheEntityAnswer) {
  // Locatable heights are raised by 1.7, so y = 0.0 becomes 1.7. The odd -4.768e-08 comes from y =
  // -1.7: narrowed to a float it is about -1.7000000477, and adding 1.7 in double precision leaves
  // that remainder. Doing the whole sum in one precision would give 0 and fail the case. At the
  // small end, 1e-46 is below the smallest float and is served as 0 rather than refused.
  const ReadCase cases[] = {
      {"null document is an empty scene", "null", ""},
      {"only the anchors", R"({"anchors": []})", ""},
      {"only the components", R"({"components": {}})", ""},
      {"every kind, grouped by kind whatever the document order",
       R"({"components": {
             "SpaceContainer": [{"anchor": "$A", "spaces": ["$B", "UPPER-case-ID"]}],
             "SemanticLabels": [{"anchor": "$B", "labels": ["STORAGE", "BED"]}, {"anchor": "$A", "labels": []}],
             "RoomLayout": [{"anchor": "$A", "floor": "$B", "ceiling": "0123ABCD00004000800000000000000C",
                             "walls": ["$A", "$B"]}],
             "Locatable": [{"anchor": "$A", "pose": {"orientation": {"x": 0.0, "y": 0.5, "z": -0.5, "w": 1e0},
                                                     "position": {"x": 1.5, "y": 0.0, "z": -2.25}}},
                           {"anchor": "$A", "pose": {"orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0},
                                                     "position": {"x": 0.0, "y": -1.7, "z": 0.0}}}],
             "Bounded3D": [{"anchor": "$B", "rect3D": {"offset": {"x": -0.5, "y": -0.25, "z": -1.0},
                                                       "extent": {"width": 1.0, "height": 0.5, "depth": 2.0}}}],
             "Bounded2D": [{"anchor": "$A", "rect2D": {"offset": {"x": -1.0, "y": -2.0},
                                                       "extent": {"width": 2.0, "height": 4.0}}}]},
           "anchors": ["$A", "$B"]})",
       R"(spatialEntities {
            uuid { value: "$A" }
            components { bounded2D { offset { x: -1 y: -2 } extent { width: 2 height: 4 } } }
            components { locatable { orientation { y: 0.5 z: -0.5 w: 1 } position { x: 1.5 y: 1.7 z: -2.25 } } }
            components { locatable { orientation { w: 1 } position { y: -4.76837158203125e-08 } } }
            components { roomLayout { floorUuid { value: "$B" }
                                      ceilingUuid { value: "0123abcd-0000-4000-8000-00000000000c" }
                                      wallUuids { value: "$A" } wallUuids { value: "$B" } } }
            components { semanticLabels: "" }
            components { spaceContainer { uuids { value: "$B" } uuids { value: "UPPER-case-ID" } } }
          }
          spatialEntities {
            uuid { value: "$B" }
            components { bounded3D { offset { x: -0.5 y: -0.25 z: -1 } extent { width: 1 height: 0.5 depth: 2 } } }
            components { semanticLabels: "STORAGE,BED" }
          })"},
      {"32 upper-case digits: reached by the text as written, never by a container",
       R"({"anchors": ["0123ABCD00004000800000000000000A"],
           "components": {
             "SemanticLabels": [{"anchor": "0123ABCD00004000800000000000000A", "labels": ["TABLE"]},
                                {"anchor": "$A", "labels": ["NOT REACHED"]}],
             "SpaceContainer": [{"anchor": "0123ABCD00004000800000000000000A", "spaces": []},
                                {"anchor": "$A", "spaces": []}]}})",
       R"(spatialEntities { uuid { value: "$A" } components { semanticLabels: "TABLE" } })"},
      {"an id of 35 characters makes an entity without uuid that takes no component",
       R"({"anchors": ["0123abcd-0000-4000-8000-00000000000", "$B"],
           "components": {"SemanticLabels": [{"anchor": "0123abcd-0000-4000-8000-00000000000", "labels": ["X"]},
                                             {"anchor": "$B", "labels": ["WALL_FACE"]}]}})",
       R"(spatialEntities {} spatialEntities { uuid { value: "$B" } components { semanticLabels: "WALL_FACE" } })",
       {"[Ambrel][WARNING]: Invalid anchor id 0123abcd-0000-4000-8000-00000000000"}},
      {"a repeated anchor gives two entities; components go to the second",
       R"({"anchors": ["$A", "$A"], "components": {"SemanticLabels": [{"anchor": "$A", "labels": ["COUCH"]}]}})",
       R"(spatialEntities { uuid { value: "$A" } }
          spatialEntities { uuid { value: "$A" } components { semanticLabels: "COUCH" } })"},
      {"components for unknown anchors are skipped, bad list elements included",
       R"({"anchors": ["$A"], "components": {
             "SemanticLabels": [{"anchor": "$B", "labels": [1, 2]}],
             "RoomLayout": [{"anchor": "$B", "floor": "$A", "ceiling": "$A", "walls": [null]}],
             "SpaceContainer": [{"anchor": "$B", "spaces": [true]}, {"anchor": "too short", "spaces": []}]}})",
       R"(spatialEntities { uuid { value: "$A" } })", {"[Ambrel][WARNING]: Invalid anchor id too short"}},
      {"lists given as objects are walked over their values",
       R"({"anchors": {"first": "$A"},
           "components": {"SemanticLabels": {"one": {"anchor": "$A", "labels": ["DOOR_FRAME"]}}}})",
       R"(spatialEntities { uuid { value: "$A" } components { semanticLabels: "DOOR_FRAME" } })"},
      {"a room-layout id of another length is reported and left empty",
       R"({"anchors": ["$A"], "components": {"RoomLayout": [{"anchor": "$A", "floor": "$A", "ceiling": "",
                                                             "walls": ["wall"]}]}})",
       R"(spatialEntities { uuid { value: "$A" } components { roomLayout {
            floorUuid { value: "$A" } ceilingUuid {} wallUuids {} } } })",
       {"[Ambrel][WARNING]: Invalid anchor id ", "[Ambrel][WARNING]: Invalid anchor id wall"}},
      {"other component kinds and members are not read; unknown top-level keys are reported once each",
       R"({"anchors": ["$A"], "extra": 1, "components": {"TriangleMesh": 5, "Storable": [{"anchor": "$A"}]},
           "Anchors": ["$B"]})",
       R"(spatialEntities { uuid { value: "$A" } })",
       {"[Ambrel][WARNING]: Unknown top-level key \"extra\" in the scene file, ignored",
        "[Ambrel][WARNING]: Unknown top-level key \"Anchors\" in the scene file, ignored"}},
      {"the largest finite floats are served",
       R"({"anchors": ["$A"], "components": {"Bounded2D": [{"anchor": "$A", "rect2D": {
             "offset": {"x": -3.4028234e38, "y": 1e-46}, "extent": {"width": 3.4028234e38, "height": 1.0}}}]}})",
       R"(spatialEntities { uuid { value: "$A" } components { bounded2D {
            offset { x: -3.4028234e38 y: 0 } extent { width: 3.4028234e38 height: 1 } } } })"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the warnings of one scene out of the counts of the next.
    LogCapture log;
    auto answer = parseJsonToGetSpatialEntitiesResponse(nlohmann::json::parse(withIds(c.scene)));
    // This has to stop the test on failure, because the comparison below dereferences the answer.
    ASSERT_TRUE(answer.has_value());
    std::string difference;
    google::protobuf::util::MessageDifferencer differencer;
    // The report target must be set before Compare runs, as Compare is what fills the string.
    differencer.ReportDifferencesToString(&difference);
    // By default the differencer compares repeated fields in order and tells a set but empty
    // message from an absent one. Both matter here: the order of components within an entity is
    // checked, and "ceilingUuid {}" does not match a room layout that has no ceiling id at all.
    EXPECT_TRUE(differencer.Compare(fromText(withIds(c.expected)), *answer)) << difference;
    for (const char* line : c.logged) {
      const std::vector<std::string> lines = log.lines();
      // Whole lines are compared, not parts of them. In the room-layout case the warning for the
      // empty id is a prefix of the one for "wall", yet each is counted once.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << "log line not once: " << line;
    }
  }
}

// Expected when both members are absent, as in {}. One member is enough to avoid it, even an empty
// one: {"anchors": []} is read as a scene without entities. Key names are case-sensitive, so
// "Anchors" does not count.
constexpr const char* kNeither =
    "The scene file holds neither \"anchors\" nor \"components\": expected an object with an \"anchors\" list of ids "
    "and \"components\" by kind (a file written by --newJsonFormat is not a scene file), exiting";

// One bad entry refuses the whole document, and the message names the kind of component at fault.
// Numbers must be written as floating point: a width of 2 is refused where 2.0 would pass. A float
// member is also refused when it lies beyond the finite float range of about 3.4028235e38, so
// -3.5e38 fails while -3.4028234e38 is served in the test above.
TEST(SceneReader, RefusesInvalidEntriesWithTheirKindsMessage) {
  // A wrong shape, such as labels given as a string, is refused even when the anchor is not
  // listed. Wrong elements inside a list are only noticed for a listed anchor, which is why those
  // scenes carry an "anchors" member. Without it, a case like ["TABLE", null] would be skipped
  // instead of refused.
  struct Case {
    const char* scene;
    const char* message;
  } cases[] = {
      {R"({"components": {"Bounded2D": [{"anchor": "$A", "rect2D": {"offset": {"x": 0.0, "y": 0.0},
                                                                  "extent": {"width": 2, "height": 1.0}}}]}})",
       "Invalid Bounded2D component, exiting"},
      {R"({"components": {"Bounded2D": [{"anchor": "$A", "rect2D": 5}]}})", "Invalid Bounded2D component, exiting"},
      {R"({"components": {"Bounded2D": [null]}})", "Invalid Bounded2D component, exiting"},
      {R"({"components": {"Bounded3D": [{"anchor": "$A", "rect3D": {"offset": {"x": 0.0, "y": 0.0, "z": 0.0},
                                                                  "extent": {"width": 1.0, "height": 1.0}}}]}})",
       "Invalid Bounded3D component, exiting"},
      {R"({"components": {"Locatable": [{"anchor": 7, "pose": {}}]}})", "Invalid Locatable component, exiting"},
      {R"({"components": {"Locatable": [{"anchor": "$A", "pose": {
             "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}, "position": {"x": 0.0, "y": "1.0", "z": 0.0}}}]}})",
       "Invalid Locatable component, exiting"},
      {R"({"components": {"RoomLayout": [{"anchor": "$A", "floor": "$A", "walls": []}]}})",
       "Invalid RoomLayout component, exiting"},
      {R"({"anchors": ["$A"], "components": {"RoomLayout": [{"anchor": "$A", "floor": "$A", "ceiling": "$A",
                                                              "walls": ["$A", 3]}]}})",
       "Invalid RoomLayout component, exiting"},
      {R"({"components": {"SemanticLabels": [{"anchor": "$A", "labels": "TABLE"}]}})",
       "Invalid SemanticLabels component, exiting"},
      {R"({"anchors": ["$A"], "components": {"SemanticLabels": [{"anchor": "$A", "labels": ["TABLE", null]}]}})",
       "Invalid SemanticLabels component, exiting"},
      {R"({"components": {"SpaceContainer": [{"anchor": "$A"}]}})", "Invalid SpaceContainer component, exiting"},
      {R"({"anchors": ["$A"], "components": {"SpaceContainer": [{"anchor": "$A", "spaces": [{}]}]}})",
       "Invalid SpaceContainer component, exiting"},
      {R"({"components": {"SpaceContainer": "none"}})", "Invalid SpaceContainer component, exiting"},
      {R"([1, 2])", "Invalid scene document, exiting"},
      {R"({"anchors": ["$A", 12]})", "Invalid anchors, exiting"},
      {R"({"anchors": "$A"})", "Invalid anchors, exiting"},
      {R"({"components": []})", "Invalid components, exiting"},
      // Sizes and positions past the 32-bit float range would be served as infinities.
      {R"({"anchors": ["$A"], "components": {"Bounded2D": [{"anchor": "$A", "rect2D": {
             "offset": {"x": 0.0, "y": 0.0}, "extent": {"width": 1e39, "height": 1.0}}}]}})",
       "Invalid Bounded2D component, exiting"},
      {R"({"anchors": ["$A"], "components": {"Bounded2D": [{"anchor": "$A", "rect2D": {
             "offset": {"x": -3.5e38, "y": 0.0}, "extent": {"width": 1.0, "height": 1.0}}}]}})",
       "Invalid Bounded2D component, exiting"},
      {R"({"anchors": ["$A"], "components": {"Bounded3D": [{"anchor": "$A", "rect3D": {
             "offset": {"x": 0.0, "y": 0.0, "z": 0.0}, "extent": {"width": 1.0, "height": 1.0, "depth": -1e300}}}]}})",
       "Invalid Bounded3D component, exiting"},
      {R"({"anchors": ["$A"], "components": {"Locatable": [{"anchor": "$A", "pose": {
             "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}, "position": {"x": 1e39, "y": 0.0, "z": 0.0}}}]}})",
       "Invalid Locatable component, exiting"},
      {R"({"anchors": ["$A"], "components": {"Locatable": [{"anchor": "$A", "pose": {
             "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1e39}, "position": {"x": 0.0, "y": 0.0, "z": 0.0}}}]}})",
       "Invalid Locatable component, exiting"},
      // Neither member: a misspelt key, the converted form, an empty object.
      {R"({"Anchors": ["$A"]})", kNeither},
      {R"({"spatialEntities": [{"uuid": {"value": "$A"}, "components": []}]})", kNeither},
      {R"({})", kNeither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    LogCapture log;
    // Although the messages say "exiting", the reader does not end the process. It logs the error
    // and returns no value, leaving the exit to its caller.
    EXPECT_FALSE(parseJsonToGetSpatialEntitiesResponse(nlohmann::json::parse(withIds(c.scene))).has_value());
    std::vector<std::string> lines = log.lines();
    // Calling back() on an empty vector is undefined, so a silent refusal has to stop the test
    // here.
    ASSERT_FALSE(lines.empty());
    // The error must be the last line logged. Warnings may come before it, for example about
    // unknown top-level keys. The table holds the messages without the level prefix, which is
    // added here.
    EXPECT_EQ(lines.back(), std::string("[Ambrel][ERROR]: ") + c.message);
  }
}

// Writes an answer out and parses the file again as plain JSON. The scene reader cannot be used
// for that: the converted form has "spatialEntities" at its top, which the reader refuses, as the
// test above shows.
TEST(SceneReader, ConvertedFileIsIndentedJsonWithDeclaredNamesAndZeros) {
  ambrel_test::TempDir dir;
  auto answer = parseJsonToGetSpatialEntitiesResponse(nlohmann::json::parse(withIds(
      R"({"anchors": ["$A"], "components": {"Locatable": [{"anchor": "$A", "pose": {
            "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}, "position": {"x": 0.0, "y": 0.3, "z": 0.0}}}]}})")));
  ASSERT_TRUE(answer);
  std::string path = (dir.path() / "converted.json").string();
  // The rest of the test reads this file, so a failed write ends it here.
  ASSERT_TRUE(ambrel::writeConvertedSceneFile(*answer, path));
  std::string text = ambrel_test::readFile(path);
  // A line break is enough to tell indented output from JSON written on a single line.
  EXPECT_NE(text.find('\n'), std::string::npos);
  nlohmann::json converted = nlohmann::json::parse(text);
  const nlohmann::json& pose = converted["spatialEntities"][0]["components"][0]["locatable"];
  EXPECT_EQ(converted["spatialEntities"][0]["uuid"]["value"], kA);
  // Protobuf's JSON output leaves out zero-valued fields unless told otherwise. These two checks
  // make sure that zeros are written, so a consumer finds every coordinate present.
  EXPECT_EQ(pose["orientation"]["x"], 0);
  EXPECT_EQ(pose["position"]["z"], 0);
  // The file holds the served height, not the one in the scene: 0.3 + 1.7 = 2.0. The tolerance
  // allows for float rounding.
  EXPECT_NEAR(pose["position"]["y"].get<double>(), 2.0, 1e-6);

  // The parent directory does not exist and is not created. The failure comes back as false, not
  // as an exception, which would fail the test.
  EXPECT_FALSE(ambrel::writeConvertedSceneFile(*answer, (dir.path() / "missing" / "x.json").string()));
}

}  // namespace
