/*
 * Checks how anchors are written to and read from JSON, how query filters choose among them, how
 * served entities are imported, and the Expected result type. Most format tests pass through two
 * helpers: written() turns a registry into text, and readInto() parses text into a registry,
 * optionally through a filter. fillAll() and kGolden are a pair, so a change to the values in one
 * needs the same change in the other. The table tests run each row against a fresh registry, so no
 * row depends on an earlier one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cfloat>
#include <cstring>
#include <limits>
#include <set>

#include "spatial_anchors/query/sim_anchor_query_filter.h"
#include "spatial_anchors/serializer/sim_anchor_parser.h"
#include "utils/sim_expected.h"

namespace tessaly {
namespace {

using nlohmann::json;

AnchorUuid U(const char* text) { return parseAnchorUuidText(text); }

// The three ids differ only in the last digit and ascend from kA to kC. The filter table compares
// whole lists in that order.
const char* kA = "00000000-0000-0000-0000-00000000000a";
const char* kB = "00000000-0000-0000-0000-00000000000b";
const char* kC = "00000000-0000-0000-0000-00000000000c";

// One anchor with all ten components, values chosen to show number printing.
void fillAll(AnchorManager& m) {
  const AnchorUuid a = U(kA);
  m.createAnchorWithId(a);
  // addComponentByType() returns a pointer that is cast down without a check, so the class named
  // in the cast must belong to the type constant passed in. The same holds for the other casts in
  // this function.
  auto* loc = static_cast<LocatableComponent*>(m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV));
  loc->enabled = true;
  // This flag has no key in kGolden, and the round-trip test expects it to be false after reading.
  loc->changePending = true;
  loc->pose = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.1f, 1.0f, -2.5f}};
  m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_STORABLE_QV)->enabled = true;
  // Nothing is set on this component, so the "enabled": false in kGolden is the state a new
  // component starts with. The other components whose flag is not set here show the same default.
  m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_SHARABLE_QV);
  auto* b2 = static_cast<Bounded2DComponent*>(m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV));
  b2->rect2D = {{-0.5f, -0.25f}, {1.0f, 0.5f}};
  auto* b3 = static_cast<Bounded3DComponent*>(m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV));
  b3->rect3D = {{0.0f, 0.0f, 0.0f}, {2.0f, 3.0f, 0.1f}};
  auto* labels =
      static_cast<SemanticLabelsComponent*>(m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV));
  labels->labels = {"table", "T\xc3\xa4sch"};
  auto* room = static_cast<RoomLayoutComponent*>(m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV));
  // The ids kB and kC serve only as references here. They are not created as anchors, and so the
  // "anchors" list of kGolden names kA alone.
  room->floor = U(kB);
  room->ceiling = U(kC);
  room->walls = {U(kB), U(kC)};
  auto* container =
      static_cast<SpaceContainerComponent*>(m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV));
  container->spaces = {U(kC)};
  auto* mesh =
      static_cast<TriangleMeshComponent*>(m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA));
  mesh->vertices = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
  mesh->indices = {0, 1, 2};
  // Only the flag is set; the classType number in kGolden is therefore the component's default and
  // part of what the test pins down.
  m.addComponentByType(a, XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA)->enabled = true;
}

// The exact text expected for fillAll(): four-space indentation, keys in alphabetical order
// whatever the order of creation, and no newline at the end. Floats appear as the double they
// widen to, so 0.1f is printed as 0.10000000149011612, while whole numbers keep a ".0". The raw
// string is interrupted around the two bytes of the non-ASCII letter because escapes are not
// processed inside raw strings.
const char* kGolden = R"({
    "anchors": [
        "00000000-0000-0000-0000-00000000000a"
    ],
    "components": {
        "Bounded2D": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "enabled": false,
                "rect2D": {
                    "extent": {
                        "height": 0.5,
                        "width": 1.0
                    },
                    "offset": {
                        "x": -0.5,
                        "y": -0.25
                    }
                }
            }
        ],
        "Bounded3D": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "enabled": false,
                "rect3D": {
                    "extent": {
                        "depth": 0.10000000149011612,
                        "height": 3.0,
                        "width": 2.0
                    },
                    "offset": {
                        "x": 0.0,
                        "y": 0.0,
                        "z": 0.0
                    }
                }
            }
        ],
        "DynamicObject": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "classType": 1000587000,
                "enabled": true
            }
        ],
        "Locatable": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "enabled": true,
                "pose": {
                    "orientation": {
                        "w": 1.0,
                        "x": 0.0,
                        "y": 0.0,
                        "z": 0.0
                    },
                    "position": {
                        "x": 0.10000000149011612,
                        "y": 1.0,
                        "z": -2.5
                    }
                }
            }
        ],
        "RoomLayout": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "ceiling": "00000000-0000-0000-0000-00000000000c",
                "enabled": false,
                "floor": "00000000-0000-0000-0000-00000000000b",
                "walls": [
                    "00000000-0000-0000-0000-00000000000b",
                    "00000000-0000-0000-0000-00000000000c"
                ]
            }
        ],
        "SemanticLabels": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "enabled": false,
                "labels": [
                    "table",
                    "T)"
                                  "\xc3\xa4"
                                  R"(sch"
                ]
            }
        ],
        "Sharable": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "enabled": false
            }
        ],
        "SpaceContainer": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "enabled": false,
                "spaces": [
                    "00000000-0000-0000-0000-00000000000c"
                ]
            }
        ],
        "Storable": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "enabled": true
            }
        ],
        "TriangleMesh": [
            {
                "anchor": "00000000-0000-0000-0000-00000000000a",
                "enabled": false,
                "indices": [
                    0,
                    1,
                    2
                ],
                "vertices": [
                    {
                        "x": 0.0,
                        "y": 0.0,
                        "z": 0.0
                    },
                    {
                        "x": 1.0,
                        "y": 0.0,
                        "z": 0.0
                    },
                    {
                        "x": 0.0,
                        "y": 1.0,
                        "z": 0.0
                    }
                ]
            }
        ]
    }
})";

std::string written(const AnchorManager& m) {
  AnchorParserJson parser;
  // serialize() returns a pointer to a more general format type. The cast is unchecked and relies
  // on the JSON parser producing the JSON format.
  auto format = std::static_pointer_cast<AnchorDataFormatJson>(parser.serialize(m));
  return printAnchorDocument(format->json);
}

std::vector<AnchorUuid> readInto(const std::string& text, AnchorManager& target,
                                 std::shared_ptr<AnchorQueryFilter> filter = nullptr) {
  auto format = std::make_shared<AnchorDataFormatJson>();
  // The arguments after the text mean no parser callback, exceptions on malformed input, and
  // comments allowed. Text that is not valid JSON therefore throws here, before the serializer
  // sees it.
  format->json = json::parse(text, nullptr, true, /*ignore_comments=*/true);
  // With the default null filter nothing is filtered out. The returned list holds the ids of the
  // anchors that were read.
  AnchorSerializer serializer(std::make_shared<AnchorParserJson>(), std::move(filter));
  return serializer.deserializeManager(format, target);
}

// Reading `document` is refused with exactly `message`.
void expectRefused(const std::string& document, const std::string& message) {
  AnchorManager m;
  try {
    readInto(document, m);
    // Reached only when the read did not throw. The handler below takes std::runtime_error alone;
    // the JSON library's own exceptions do not derive from it, so they leave this function and
    // fail the test instead of being compared with the message.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(AnchorFormat, AllTenComponentsWrittenByteForByteAndReadBackEqual) {
  AnchorManager source;
  fillAll(source);
  const std::string text = written(source);
  EXPECT_EQ(text, kGolden);
  // The comparison above already implies this, but a separate check names the rule: the document
  // does not end with a newline.
  EXPECT_NE(text.back(), '\n');

  AnchorManager back;
  EXPECT_EQ(readInto(text, back), std::vector<AnchorUuid>{U(kA)});
  // Everything but changePending survives the round trip: writing the read
  // registry gives the same bytes.
  EXPECT_EQ(written(back), text);
  auto loc = back.copyComponent<LocatableComponent>(U(kA));
  // Stops the test here if the component is missing, because the next lines dereference the copy.
  ASSERT_TRUE(loc);
  EXPECT_FALSE(loc->changePending);
  // Exact comparison is intended: a float widened to double, printed with enough digits and
  // narrowed again gives the same float.
  EXPECT_EQ(loc->pose.position.x, 0.1f);
  EXPECT_EQ(back.copyComponent<SemanticLabelsComponent>(U(kA))->labels[1], "T\xc3\xa4sch");
}

TEST(AnchorFormat, EmptyRegistryAndNilUuid) {
  AnchorManager m;
  // With no component to list, "components" is written as null and not as an empty object.
  EXPECT_EQ(written(m), "{\n    \"anchors\": [],\n    \"components\": null\n}");
  // An AnchorUuid{} is the nil id. Creating an anchor with it and adding a component must leave
  // the written text the same as for an empty registry.
  m.createAnchorWithId(AnchorUuid{});
  m.addComponentByType(AnchorUuid{}, XR_SPACE_COMPONENT_TYPE_STORABLE_QV);
  EXPECT_EQ(written(m), "{\n    \"anchors\": [],\n    \"components\": null\n}");
  AnchorManager back;
  // Closes the loop for the empty case: the reader has to accept the null that the writer produces
  // for "components".
  EXPECT_TRUE(readInto(written(m), back).empty());
}

TEST(AnchorFormat, ReaderAcceptsForms) {
  struct Row {
    const char* name;
    std::string document;
    // Runs on the registry after the document was read. An ASSERT inside such a function leaves
    // only that function, not the whole test.
    std::function<void(const AnchorManager&)> check;
  };
  // The opening part shared by most rows. It leaves the outer object open, so the text appended to
  // it must supply the "components" value and the final closing brace.
  const std::string head = R"({"anchors": [], "components": )";
  const std::vector<Row> rows = {
      {"integer position and boolean numbers", head + R"({"Locatable": [{"anchor": "00000000-0000-0000-0000-00000000000A",
        "enabled": false, "pose": {"orientation": {"x": 0, "y": 0, "z": false, "w": true},
        "position": {"x": 1, "y": 2.5, "z": 3}}}]}})",
       [](const AnchorManager& m) {
         // The document spells the id with an upper-case A, and it must still be found under the
         // lower-case kA.
         auto c = m.copyComponent<LocatableComponent>(U(kA));
         ASSERT_TRUE(c);
         EXPECT_FALSE(c->enabled);
         EXPECT_EQ(c->pose.position.x, 1.0f);
         // The document has true for w and false for z; where a float is expected, booleans count
         // as 1 and 0.
         EXPECT_EQ(c->pose.orientation.w, 1.0f);
       }},
      {"32-digit and braced uuids, comments", "// note\n" + head + R"({"Storable": [
        {"anchor": "0000000000000000000000000000000a", "enabled": true},
        /* block */ {"anchor": "{00000000-0000-0000-0000-00000000000b}", "enabled": true}]}})",
       [](const AnchorManager& m) {
         // One id comes without hyphens and one in braces, and both must equal the usual spelling.
         // The line comment and the block comment in the text must be skipped.
         EXPECT_TRUE(m.isRegistered(U(kA)));
         EXPECT_TRUE(m.isRegistered(U(kB)));
       }},
      {"later element wins", head + R"({"Storable": [{"anchor": ")" + std::string(kA) +
                                    R"(", "enabled": true}, {"anchor": ")" + kA + R"(", "enabled": false}]}})",
       [](const AnchorManager& m) { EXPECT_FALSE(m.getComponentStatus(U(kA), XR_SPACE_COMPONENT_TYPE_STORABLE_QV)->enabled); }},
      {"null labels give an empty list, unknown list ignored", head + R"({"Nope": 3, "SemanticLabels": [{"anchor": ")" +
                                                               kA + R"(", "enabled": true, "labels": null}]}})",
       [](const AnchorManager& m) { EXPECT_TRUE(m.copyComponent<SemanticLabelsComponent>(U(kA))->labels.empty()); }},
      {"integer classType kept, other value is keyboard", head + R"({"DynamicObject": [{"anchor": ")" + kA +
                                                              R"(", "enabled": true, "classType": 7}, {"anchor": ")" +
                                                              kB + R"(", "enabled": true, "classType": "x"}]}})",
       [](const AnchorManager& m) {
         // An integer is kept even if it is no named class, so 7 stays 7. A value of another type,
         // here the string "x", falls back to the keyboard class instead of refusing the file.
         EXPECT_EQ(m.copyComponent<DynamicObjectComponent>(U(kA))->classType, static_cast<XrDynamicObjectClassVEXA>(7));
         EXPECT_EQ(m.copyComponent<DynamicObjectComponent>(U(kB))->classType, XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA);
       }},
      {"components null or array", R"({"anchors": ["00000000-0000-0000-0000-00000000000a"], "components": []})",
       [](const AnchorManager& m) { EXPECT_FALSE(m.isRegistered(U(kA))); }},
      {"float index truncated", head + R"({"TriangleMesh": [{"anchor": ")" + std::string(kA) +
                                    R"(", "enabled": true, "vertices": [], "indices": [2.9, 4294967297]}]}})",
       [](const AnchorManager& m) {
         // Numbers with a fraction are truncated, so 2.9 becomes 2. An integer too large for 32
         // bits keeps its low bits: 4294967297 is 2^32 + 1 and becomes 1. Values written as floats
         // get a range check instead, as DamagedNumbersTable shows.
         EXPECT_EQ(m.copyComponent<TriangleMeshComponent>(U(kA))->indices, (std::vector<uint32_t>{2, 1}));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AnchorManager m;
    // A throwing row ends the whole test, since checking a half-read registry would say nothing
    // useful.
    ASSERT_NO_THROW(readInto(row.document, m));
    row.check(m);
  }
}

TEST(AnchorFormat, ReaderErrorTexts) {
  const std::string a = kA;
  // Builds a document with a single element in one component list. A non-empty `element` must
  // start with a comma because it follows the "anchor" value directly; an empty one leaves an
  // element that has only its anchor.
  const auto one = [&](const std::string& list, const std::string& element) {
    return R"({"anchors": [], "components": {")" + list + R"(": [{"anchor": ")" + a + "\"" + element + "}]}}";
  };
  struct Row {
    std::string document;
    std::string message;
  };
  // Each row leaves out one required part and gives the exact message. Where a component has
  // several fields, the ones before the missing field are filled in, so the read gets as far as
  // the field under test: the "walls" row has both a floor and a ceiling.
  const std::vector<Row> rows = {
      {R"({"components": null})", "Anchor Parser: JSON data is missing \"anchors\" array."},
      {R"([1])", "Anchor Parser: JSON data is missing \"anchors\" array."},
      {R"({"anchors": []})", "Anchor Parser: JSON data is missing \"components\" object."},
      {R"({"anchors": [], "components": {"Storable": [{"enabled": true}]}})",
       "Anchor Serializer: JSON data is missing \"anchor\" field for component element."},
      {one("Storable", ""), "Anchor Serializer: JSON data is missing \"enabled\" field for component element."},
      {one("Locatable", R"(, "enabled": true)"),
       "Anchor Serializer: failed to deserialize \"pose\" from locatable component."},
      {one("Bounded2D", R"(, "enabled": true)"),
       "Anchor Serializer: failed to deserialize \"rect2D\" from bounded 2D component."},
      {one("Bounded3D", R"(, "enabled": true)"),
       "Anchor Serializer: failed to deserialize \"rect3D\" from bounded 3D component."},
      {one("DynamicObject", R"(, "enabled": true)"),
       "Anchor Serializer: failed to deserialize \"classType\" from dynamic object component."},
      {one("TriangleMesh", R"(, "enabled": true, "indices": [])"),
       "Anchor Serializer: failed to deserialize \"vertices\" from triangle mesh component."},
      {one("TriangleMesh", R"(, "enabled": true, "vertices": [])"),
       "Anchor Serializer: failed to deserialize \"indices\" from triangle mesh component."},
      {one("SemanticLabels", R"(, "enabled": true)"),
       "Anchor Serializer: failed to deserialize \"labels\" from semantic labels component."},
      {one("RoomLayout", R"(, "enabled": true, "ceiling": "", "walls": [])"),
       "Anchor Serializer: failed to deserialize \"floor\" from room layout component."},
      {one("RoomLayout", R"(, "enabled": true, "floor": ")" + a + R"(", "walls": [])"),
       "Anchor Serializer: failed to deserialize \"ceiling\" from room layout component."},
      {one("RoomLayout", R"(, "enabled": true, "floor": ")" + a + R"(", "ceiling": ")" + a + "\""),
       "Anchor Serializer: failed to deserialize \"walls\" from room layout component."},
      {one("SpaceContainer", R"(, "enabled": true)"),
       "Anchor Serializer: failed to deserialize \"spaces\" from space container component."},
  };
  for (const auto& row : rows) {
    // These rows have no name, so the document itself identifies a failing one.
    SCOPED_TRACE(row.document);
    expectRefused(row.document, row.message);
  }
  // Inner keys and wrong value types fail with the JSON library's error.
  AnchorManager m;
  // The orientation has no "w". The pose as a whole is present, so the serializer's own message
  // does not apply and the library's exception comes through.
  EXPECT_THROW(readInto(one("Locatable", R"(, "enabled": true, "pose": {"orientation": {"x": 0, "y": 0, "z": 0},
    "position": {"x": 0, "y": 0, "z": 0}})"), m), nlohmann::json::exception);
  // The number 1 is not accepted for a boolean field, although booleans are accepted for float
  // fields. Both reads throw, so sharing one registry between them does no harm.
  EXPECT_THROW(readInto(one("Storable", R"(, "enabled": 1)"), m), nlohmann::json::exception);
}

// Numbers a damaged or hand-edited file may hold where a float field or a
// 32-bit index goes: refused with the component's message when they have no
// value of the field's type, read as the reader reads them otherwise, and
// what was read is written so that it reads back the same.
TEST(AnchorFormat, DamagedNumbersTable) {
  const std::string a = kA;
  // Similar to the helper in the test above, but "enabled" is already filled in and `keys` follows
  // a comma, so it must not begin with one and must not be empty.
  const auto element = [&](const std::string& list, const std::string& keys) {
    return R"({"anchors": [], "components": {")" + list + R"(": [{"anchor": ")" + a + R"(", "enabled": true, )" +
           keys + "}]}}";
  };
  // The numbers are passed as text so that each row controls the spelling in the file; "-1" and
  // "-1.0" are different JSON number types and are read by different rules.
  const auto pose = [&](const std::string& w, const std::string& x) {
    return element("Locatable", R"("pose": {"orientation": {"x": 0, "y": 0, "z": 0, "w": )" + w +
                                    R"(}, "position": {"x": )" + x + R"(, "y": 0, "z": 0}})");
  };
  // The first argument is the y of the only vertex, the second the inside of the index list, which
  // may hold several numbers separated by commas.
  const auto mesh = [&](const std::string& y, const std::string& indices) {
    return element("TriangleMesh", R"("vertices": [{"x": 0, "y": )" + y + R"(, "z": 0}], "indices": [)" + indices + "]");
  };
  const auto dynamic = [&](const std::string& classType) {
    return element("DynamicObject", R"("classType": )" + classType);
  };
  const std::string rect2D = "Anchor Serializer: failed to deserialize \"rect2D\" from bounded 2D component.";
  const std::string rect3D = "Anchor Serializer: failed to deserialize \"rect3D\" from bounded 3D component.";
  const std::string poseMessage = "Anchor Serializer: failed to deserialize \"pose\" from locatable component.";
  const std::string vertices = "Anchor Serializer: failed to deserialize \"vertices\" from triangle mesh component.";
  const std::string indices = "Anchor Serializer: failed to deserialize \"indices\" from triangle mesh component.";
  struct Refused {
    const char* name;
    std::string document;
    std::string message;
  };
  // 1e39 is an ordinary double but lies above the largest float, about 3.4028e38, and -3.5e38 lies
  // just below the smallest. An index written as a float is refused if its truncated value does
  // not fit 32 bits without sign: -7.5 gives -7, and 4294967296.0 is one more than the largest
  // index. Each row expects the message of the field that holds the bad number.
  const std::vector<Refused> refused = {
      {"position beyond the float range", pose("1", "1e39"), poseMessage},
      {"orientation below the float range", pose("-3.5e38", "0"), poseMessage},
      {"extent far beyond the float range", element("Bounded2D", R"("rect2D": {"extent": {"width": 1e300,
        "height": 1}, "offset": {"x": 0, "y": 0}})"), rect2D},
      {"offset beyond the float range", element("Bounded3D", R"("rect3D": {"extent": {"width": 1, "height": 1,
        "depth": 1}, "offset": {"x": 0, "y": 0, "z": -1e39}})"), rect3D},
      {"vertex beyond the float range", mesh("1e39", "0"), vertices},
      {"negative fractional index", mesh("0", "-7.5"), indices},
      {"index of minus one written as a float", mesh("0", "-1.0"), indices},
      {"fractional index of 2^32", mesh("0", "4294967296.0"), indices},
      {"huge fractional index", mesh("0", "1e300"), indices},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    expectRefused(row.document, row.message);
  }

  struct Read {
    const char* name;
    std::string document;
    std::function<void(const AnchorManager&)> check;
  };
  const std::vector<Read> read = {
      {"largest float", pose("1", "3.4028234663852886e38"),
       [](const AnchorManager& m) {
         // The text in the row is FLT_MAX written as a double, the last value that still fits. It
         // has to arrive exactly and not be refused by a range check that is too strict.
         EXPECT_EQ(m.copyComponent<LocatableComponent>(U(kA))->pose.position.x, FLT_MAX);
       }},
      {"indices just inside the 32-bit range", mesh("0", "-0.5, 4294967295.5, 4294967295"),
       [](const AnchorManager& m) {
         // Truncation goes toward zero before the range counts, so -0.5 becomes 0 and 4294967295.5
         // becomes 4294967295. The third number is the same limit written as an integer.
         EXPECT_EQ(m.copyComponent<TriangleMeshComponent>(U(kA))->indices,
                   (std::vector<uint32_t>{0, 4294967295u, 4294967295u}));
       }},
      {"negative class", dynamic("-1"),
       [](const AnchorManager& m) {
         // A class number that cannot be kept falls back to the keyboard class, unlike a bad
         // index, which refuses the file. The next row does the same for 2147483648, one past the
         // largest value that fits a signed 32-bit integer.
         EXPECT_EQ(m.copyComponent<DynamicObjectComponent>(U(kA))->classType, XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA);
       }},
      {"class past the enumeration", dynamic("2147483648"),
       [](const AnchorManager& m) {
         EXPECT_EQ(m.copyComponent<DynamicObjectComponent>(U(kA))->classType, XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA);
       }},
      {"largest class", dynamic("2147483647"),
       [](const AnchorManager& m) {
         // 0x7FFFFFFF is 2147483647, the upper limit, and is kept unchanged.
         EXPECT_EQ(m.copyComponent<DynamicObjectComponent>(U(kA))->classType,
                   static_cast<XrDynamicObjectClassVEXA>(0x7FFFFFFF));
       }},
  };
  for (const auto& row : read) {
    SCOPED_TRACE(row.name);
    AnchorManager m;
    ASSERT_NO_THROW(readInto(row.document, m));
    row.check(m);
    // Written and read again: the same document.
    const std::string text = written(m);
    AnchorManager back;
    ASSERT_NO_THROW(readInto(text, back));
    // The second text is compared with the first written one and not with the row's document,
    // because reading may already have changed a number: -0.5 is written back as 0.
    EXPECT_EQ(written(back), text);
    row.check(back);
  }
}

// A field that is not finite (an application's pose, a served entity) cannot
// be put into a file: the printing step refuses, and a save leaves the file
// as it was.
TEST(AnchorFormat, NumbersThatAreNotFiniteAreNeverWritten) {
  // JSON has no notation for these three values, and the library would print null in their place,
  // which could not be read back as a number.
  for (const float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    AnchorManager m;
    m.createAnchorWithId(U(kA));
    auto* mesh = static_cast<TriangleMeshComponent*>(m.addComponentByType(U(kA), XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA));
    // One bad coordinate in an otherwise plain vertex is enough to refuse the whole document.
    mesh->vertices = {{0.0f, bad, 0.0f}};
    try {
      written(m);
      ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Anchor Serializer: a number that is not finite cannot be written.");
    }
  }
}

TEST(AnchorFilter, FilterTable) {
  // In this document kA has a pose and a 2D bound, kB only a pose and kC only the storable
  // component. The expected lists below follow from that.
  const std::string doc = R"({"anchors": [], "components": {
    "Locatable": [{"anchor": ")" + std::string(kA) + R"(", "enabled": true, "pose": {"orientation": {"x": 0, "y": 0, "z": 0, "w": 1}, "position": {"x": 0, "y": 0, "z": 0}}},
                  {"anchor": ")" + kB + R"(", "enabled": true, "pose": {"orientation": {"x": 0, "y": 0, "z": 0, "w": 1}, "position": {"x": 0, "y": 0, "z": 0}}}],
    "Bounded2D": [{"anchor": ")" + kA + R"(", "enabled": true, "rect2D": {"extent": {"width": 1, "height": 1}, "offset": {"x": 0, "y": 0}}}],
    "Storable": [{"anchor": ")" + kC + R"(", "enabled": true}]}})";
  struct Row {
    const char* name;
    // In the braces below, component types come first and uuids second. `in` selects anchors and
    // `out` removes them; an empty filter does neither.
    AnchorQueryFilterData in;
    AnchorQueryFilterData out;
    std::vector<AnchorUuid> expected;
  };
  // An anchor passes if at least one of its components does. Excluding Locatable therefore removes
  // kB, which has nothing else, but keeps kA because of its 2D bound. An anchor named on both
  // sides is dropped.
  const std::vector<Row> rows = {
      {"no filter", {}, {}, {U(kA), U(kB), U(kC)}},
      {"inclusion uuids", {{}, {U(kA), U(kC)}}, {}, {U(kA), U(kC)}},
      {"exclusion wins", {{}, {U(kA)}}, {{}, {U(kA)}}, {}},
      {"component Bounded2D", {{XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV}, {}}, {}, {U(kA)}},
      {"exclude Locatable", {}, {{XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV}, {}}, {U(kA), U(kC)}},
      {"nothing passes", {{XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV}, {}}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AnchorManager m;
    EXPECT_EQ(readInto(doc, m, AnchorQueryFilter::ConstructFilter(row.in, row.out)), row.expected);
    std::vector<AnchorUuid> all;
    m.getAllAnchorUUIDs(all);
    // Checks the registry as well as the returned list, so an anchor that was filtered out must
    // not be left behind in it.
    EXPECT_EQ(all, row.expected);
  }
  // A passing anchor comes whole, with components the filter rejects.
  AnchorManager m;
  readInto(doc, m, AnchorQueryFilter::ConstructFilter({{XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV}, {}}));
  // The filter asks only for Bounded2D, yet the pose of kA has to be there too: the filter decides
  // about anchors, not about single components.
  EXPECT_TRUE(m.getComponentStatus(U(kA), XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV));

  AnchorQueryFilterData cloud;
  cloud.location = AnchorQueryLocation::Cloud;
  // Only the inclusion side decides the location. A cloud location on the exclusion side is
  // ignored, and the answer is the default, Local.
  EXPECT_EQ(AnchorQueryFilter::ConstructFilter({}, cloud)->getLocation(), AnchorQueryLocation::Local);
  EXPECT_EQ(AnchorQueryFilter::ConstructFilter(cloud)->getLocation(), AnchorQueryLocation::Cloud);
}

XrUuidEXT xrUuidOf(const char* text) {
  XrUuidEXT out{};
  const AnchorUuid u = U(text);
  std::memcpy(out.data, u.data, sizeof(out.data));
  return out;
}

// Filters built from the application's query and discovery requests.
TEST(AnchorFilter, FromOpenXrRequests) {
  // The filter structures below hold pointers into these arrays, so the arrays must live as long
  // as the structures are used.
  XrUuidEXT ab[] = {xrUuidOf(kA), xrUuidOf(kB)};
  XrUuidEXT c[] = {xrUuidOf(kC)};
  XrSpaceUuidFilterInfoQV uuidsAB{XR_TYPE_SPACE_UUID_FILTER_INFO_QV, nullptr, 2, ab};
  XrSpaceUuidFilterInfoQV uuidsC{XR_TYPE_SPACE_UUID_FILTER_INFO_QV, nullptr, 1, c};
  XrSpaceUuidFilterInfoQV uuidsNone{XR_TYPE_SPACE_UUID_FILTER_INFO_QV, nullptr, 0, nullptr};
  XrSpaceComponentFilterInfoQV bounded{XR_TYPE_SPACE_COMPONENT_FILTER_INFO_QV, nullptr,
                                       XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV};
  XrSpaceStorageLocationFilterInfoQV cloud{XR_TYPE_SPACE_STORAGE_LOCATION_FILTER_INFO_QV, nullptr,
                                           XR_SPACE_STORAGE_LOCATION_CLOUD_QV};
  XrSpaceStorageLocationFilterInfoQV local{XR_TYPE_SPACE_STORAGE_LOCATION_FILTER_INFO_QV, nullptr,
                                           XR_SPACE_STORAGE_LOCATION_LOCAL_QV};
  XrSpaceStorageLocationFilterInfoQV invalid{XR_TYPE_SPACE_STORAGE_LOCATION_FILTER_INFO_QV, nullptr,
                                             XR_SPACE_STORAGE_LOCATION_INVALID_QV};
  XrSpaceGroupUuidFilterInfoVEXA group{XR_TYPE_SPACE_GROUP_UUID_FILTER_INFO_VEXA, nullptr, {}};
  std::memcpy(group.groupUuid.data, xrUuidOf(kC).data, 16);
  // A header whose type is not a filter. One row places it between two location filters, to show
  // that the walk goes on past an entry it does not know.
  XrSpaceFilterInfoBaseHeaderQV unknown{XR_TYPE_SPACE_QUERY_RESULTS_QV, nullptr};

  // Chains are linked per row; every structure appears in one chain at a time.
  auto chain = [](std::vector<void*> links) -> const XrSpaceFilterInfoBaseHeaderQV* {
    for (std::size_t i = 0; i < links.size(); ++i) {
      static_cast<XrSpaceFilterInfoBaseHeaderQV*>(links[i])->next = i + 1 < links.size() ? links[i + 1] : nullptr;
    }
    return links.empty() ? nullptr : static_cast<const XrSpaceFilterInfoBaseHeaderQV*>(links[0]);
  };
  struct Row {
    const char* name;
    std::vector<void*> include;
    std::vector<void*> exclude;
    std::set<AnchorUuid> uuids;
    std::set<AnchorUuid> excludedUuids;
    std::size_t componentCount;
    AnchorQueryLocation location;
    // Separates a location that was asked for from the default: both can give Local, but only the
    // first one sets the optional.
    bool locationSet;
    bool groupSet;
  };
  // Uuid filters in one chain are united, so two ids and one id give three. For the location, the
  // last valid entry counts, and an invalid one leaves it unset.
  const std::vector<Row> rows = {
      {"no chains", {}, {}, {}, {}, 0, AnchorQueryLocation::Local, false, false},
      {"two uuid filters add up", {&uuidsAB, &uuidsC}, {}, {U(kA), U(kB), U(kC)}, {}, 0, AnchorQueryLocation::Local,
       false, false},
      {"uuid count 0 adds nothing", {&uuidsNone}, {}, {}, {}, 0, AnchorQueryLocation::Local, false, false},
      {"invalid location ignored", {&invalid}, {}, {}, {}, 0, AnchorQueryLocation::Local, false, false},
      {"cloud location", {&cloud, &bounded}, {}, {}, {}, 1, AnchorQueryLocation::Cloud, true, false},
      {"later local wins", {&cloud, &unknown, &local}, {}, {}, {}, 0, AnchorQueryLocation::Local, true, false},
      {"cloud only excluded", {}, {&cloud}, {}, {}, 0, AnchorQueryLocation::Local, false, false},
      {"group leaves sets alone", {&group}, {}, {}, {}, 0, AnchorQueryLocation::Local, false, true},
      {"exclusion side", {&uuidsAB}, {&uuidsC}, {U(kA), U(kB)}, {U(kC)}, 0, AnchorQueryLocation::Local, false,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    XrSpaceQueryInfoQV info{XR_TYPE_SPACE_QUERY_INFO_QV};
    // The chains are linked here and not in the table, because the rows share the same structures.
    info.filter = chain(row.include);
    info.excludeFilter = chain(row.exclude);
    const auto filter = AnchorQueryFilter::ConstructFilter(&info);
    const auto& in = filter->getInclusionFilter();
    // Converted to std::set so that the comparison does not depend on the order in which the
    // filter stores the ids.
    EXPECT_EQ(std::set<AnchorUuid>(in.uuids.begin(), in.uuids.end()), row.uuids);
    const auto& out = filter->getExclusionFilter();
    EXPECT_EQ(std::set<AnchorUuid>(out.uuids.begin(), out.uuids.end()), row.excludedUuids);
    EXPECT_EQ(in.componentTypes.size(), row.componentCount);
    EXPECT_EQ(filter->getLocation(), row.location);
    EXPECT_EQ(in.location.has_value(), row.locationSet);
    EXPECT_EQ(in.groupUuid.has_value(), row.groupSet);
    if (row.groupSet) {
      EXPECT_EQ(*in.groupUuid, U(kC));
    }
  }

  // The same uuid on both sides: the exclusion wins.
  uuidsAB.next = nullptr;
  // The count is 1, so only the first element of `ab`, kA, is excluded. kB is only on the
  // inclusion side and has to pass.
  XrSpaceUuidFilterInfoQV excludeA{XR_TYPE_SPACE_UUID_FILTER_INFO_QV, nullptr, 1, ab};
  XrSpaceQueryInfoQV both{XR_TYPE_SPACE_QUERY_INFO_QV};
  both.filter = reinterpret_cast<const XrSpaceFilterInfoBaseHeaderQV*>(&uuidsAB);
  both.excludeFilter = reinterpret_cast<const XrSpaceFilterInfoBaseHeaderQV*>(&excludeA);
  const auto bothFilter = AnchorQueryFilter::ConstructFilter(&both);
  EXPECT_FALSE(bothFilter->passesUuid(U(kA)));
  EXPECT_TRUE(bothFilter->passesUuid(U(kB)));

  // Discovery: known filters apply, an unknown one is logged once and skipped;
  // nothing is followed through `next`.
  XrSpaceFilterUuidVEXA discoverUuids{XR_TYPE_SPACE_FILTER_UUID_VEXA, &bounded, 1, c};
  XrSpaceFilterBaseHeaderVEXA strange{XR_TYPE_SPACE_QUERY_INFO_QV, nullptr};
  XrSpaceFilterComponentVEXA discoverComponent{XR_TYPE_SPACE_FILTER_COMPONENT_VEXA, nullptr,
                                               XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV};
  const XrSpaceFilterBaseHeaderVEXA* filters[] = {
      reinterpret_cast<const XrSpaceFilterBaseHeaderVEXA*>(&discoverUuids), &strange,
      reinterpret_cast<const XrSpaceFilterBaseHeaderVEXA*>(&discoverComponent)};
  XrSpaceDiscoveryInfoVEXA discovery{XR_TYPE_SPACE_DISCOVERY_INFO_VEXA, nullptr, 3, filters};
  // Both streams are captured and joined, so the test does not depend on which one the logger
  // writes to.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto discovered = AnchorQueryFilter::ConstructFilter(&discovery);
  const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  const std::string warning = "Unknown discover spaces filter type. Structure type ID (1000156001)";
  // Must be an ASSERT: if the text were missing, the search in the next line would start from a
  // meaningless position.
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  // Searches again from one character after the first match, so a second copy of the warning fails
  // the test.
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;
  const auto& in = discovered->getInclusionFilter();
  EXPECT_EQ(std::set<AnchorUuid>(in.uuids.begin(), in.uuids.end()), std::set<AnchorUuid>{U(kC)});
  EXPECT_EQ(in.componentTypes,
            (std::unordered_set<XrSpaceComponentTypeQV>{XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV}));
  EXPECT_FALSE(in.location.has_value());
  EXPECT_EQ(discovered->getLocation(), AnchorQueryLocation::Local);
  EXPECT_TRUE(discovered->getExclusionFilter().uuids.empty());
}

TEST(AnchorFormat, ServedEntitiesImport) {
  std::vector<kavren::SpatialAnchor> served(3);
  // Written without hyphens and with an upper-case digit; it must still come out as kA.
  served[0].uuid = "0000000000000000000000000000000A";
  served[0].components.push_back({0, XrPosef{{0, 0, 0, 1}, {0.0f, 1.7f, 0.0f}}});
  served[0].components.push_back({1, std::string("local")});
  served[0].components.push_back(
      {1000288007, kavren::SpatialAnchor::DynamicObject{"Keyboard"}});
  served[1].uuid = kB;
  // Data of the wrong kind is not skipped: the variant access throws, and the exception leaves
  // deserializeManager().
  served[1].components.push_back({3, XrPosef{}});  // wrong kind of data
  served[2].uuid = "not a uuid";
  served[2].components.push_back({2, true});
  auto format = std::make_shared<AnchorDataFormatGrpc>(served);
  AnchorSerializer serializer(std::make_shared<AnchorParserGrpc>(), nullptr);
  AnchorManager m;
  EXPECT_THROW(serializer.deserializeManager(format, m), std::bad_variant_access);
  // Removes only the entity with the wrong data. The one whose uuid cannot be parsed stays in, to
  // show that it yields no anchor and does not stop the import.
  served.erase(served.begin() + 1);
  auto format2 = std::make_shared<AnchorDataFormatGrpc>(served);
  // A new registry, so nothing left over from the aborted import can affect the checks.
  AnchorManager m2;
  EXPECT_EQ(serializer.deserializeManager(format2, m2), std::vector<AnchorUuid>{U(kA)});
  auto loc = m2.copyComponent<LocatableComponent>(U(kA));
  EXPECT_FALSE(loc->enabled);
  // The served height is 1.7, but 0 is expected, so the pose is not taken over unchanged.
  EXPECT_NEAR(loc->pose.position.y, 0.0f, 1e-6);
  EXPECT_FALSE(m2.getComponentStatus(U(kA), XR_SPACE_COMPONENT_TYPE_STORABLE_QV)->enabled);
  EXPECT_EQ(m2.copyComponent<DynamicObjectComponent>(U(kA))->classType, static_cast<XrDynamicObjectClassVEXA>(0x7FFFFFFF));
}

TEST(Expected, HoldsOneSide) {
  Expected<std::vector<int>> value(std::vector<int>{1, 2});
  Expected<std::vector<int>> failure(makeUnexpected(XR_ERROR_FUNCTION_UNSUPPORTED));
  // The conversion to bool says which side is held and nothing about the contents. Asking for the
  // other side throws std::logic_error, so callers have to test first.
  EXPECT_TRUE(value);
  EXPECT_EQ(value->size(), 2u);
  EXPECT_THROW(value.error(), std::logic_error);
  EXPECT_FALSE(failure);
  EXPECT_EQ(failure.error(), XR_ERROR_FUNCTION_UNSUPPORTED);
  EXPECT_THROW(failure.value(), std::logic_error);
}

}  // namespace
}  // namespace tessaly
