// Layouts rebuilt from their JSON description through the field factory.
#include <gtest/gtest.h>

#include <sstream>

#include "ktq/DataLayout.h"
#include "ktq/DataPieceFactory.h"
#include "ktq/DataPieces.h"
#include "ktq_test_util.h"
#include "layout_test_util.h"

using namespace ktq;
using ktq::internal::DataPieceFactory;
using ktq_test::LogCapture;
using ktq_test::readPayload;
using ktq_test::writePayload;

namespace {

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) {
    ++n;
  }
  return n;
}

// A JSON value that the element type `element` reads: a number, a text, or
// (for points and matrices) arrays of numbers of the right shape.
std::string sampleValue(const std::string& element, int seed) {
  if (element == "string") {
    return "\"s" + std::to_string(seed) + "\"";
  }
  const bool point = element.rfind("Point", 0) == 0;
  const bool matrix = element.rfind("Matrix", 0) == 0;
  if (!point && !matrix) {
    // An even seed gives 1 and an odd one gives itself, so seeds 2 and 3 yield "1" and "3". Bool
    // yields 1 for both. EveryTypeRoundTrips passes an even seed and then an odd one for each
    // type, which keeps a field's two samples apart for other number types.
    return std::to_string(seed % 2 == 0 || element == "Bool" ? 1 : seed);
  }
  // The dimension is the digit right after the prefix: index 5 in a name shaped like Point3Df,
  // index 6 in one like Matrix4Dd. It must be a single digit.
  const int n = element[point ? 5 : 6] - '0';
  // Numbers run on from row to row. With seed 2 and n 3, row 0 is [2,3,4] and row 1 is [5,6,7], so
  // a swap of rows and columns would show.
  auto row = [&](int r) {
    std::string text = "[";
    for (int c = 0; c < n; ++c) {
      text += (c ? "," : "") + std::to_string(seed + r * n + c);
    }
    return text + "]";
  };
  if (point) {
    return row(0);
  }
  std::string text = "[";
  for (int r = 0; r < n; ++r) {
    text += (r ? "," : "") + row(r);
  }
  return text + "]";
}

std::string compactDump(const DataLayout& layout) {
  std::ostringstream out;
  layout.printLayoutCompact(out);
  return out.str();
}

}  // namespace

// Checks the naming in both directions: a registered name makes a piece whose type and element
// type spell the same name again, and a near miss makes nothing.
TEST(PieceFactory, RegisteredNames) {
  const auto& makers = DataPieceFactory::get().getMakers();
  // The exact count is pinned on purpose. Registering or removing a type means changing this
  // number and the counts in EveryTypeRoundTrips.
  EXPECT_EQ(makers.size(), 123u);
  ManualDataLayout layout;
  // An empty object stands for a field description without optional members, so a maker has to
  // cope with none of them being there.
  rapidjson::Document field(rapidjson::kObjectType);
  for (const auto& [name, maker] : makers) {
    const DataPiece::MakerBundle bundle{"f", field, 2};
    auto piece = DataPieceFactory::makeDataPiece(name, bundle);
    ASSERT_TRUE(piece) << name;
    EXPECT_EQ(internal::makePieceName(piece->getPieceType(), piece->getElementTypeName()), name);
  }
  // Names must match to the letter. The near misses cover a C++ alias instead of a fixed-width
  // type, a stray space, a missing prefix, string given as a template argument, wrong case, a
  // dimension that is not registered, and an empty name.
  for (const char* wrong : {"DataPieceValue<int>", "DataPieceValue<bool>", "DataPieceValue< int32_t>",
                            "PieceValue<int32_t>", "Value<int32_t>", "undefined<float>", "DataPieceString<string>",
                            "DataPieceValue<string>", "DataPieceArray<string>", "datapiecevalue<float>",
                            "DataPieceValue<point3Df>", "DataPieceValue<Matrix5Dd>", ""}) {
    const DataPiece::MakerBundle bundle{"f", field, 0};
    EXPECT_FALSE(DataPieceFactory::makeDataPiece(wrong, bundle)) << wrong;
  }
  layout.endLayout();
  // The element type is ignored for the String kind. The two lines after this one show that a
  // value outside the known kinds is named like Undefined instead of failing.
  EXPECT_EQ(internal::makePieceName(DataPieceType::String, "float"), "DataPieceString");
  EXPECT_EQ(internal::makePieceName(static_cast<DataPieceType>(9), "float"), "undefined<float>");
  EXPECT_EQ(internal::makePieceName(DataPieceType::Undefined, "float"), "undefined<float>");
}

// One field of each registered type, with defaults and properties: its
// description rebuilds the same layout, which reads a record of the original.
TEST(PieceFactory, EveryTypeRoundTrips) {
  std::string json = "{\"data_layout\":[";
  int seed = 2;
  for (const auto& [name, maker] : DataPieceFactory::get().getMakers()) {
    const size_t open = name.find('<');
    const std::string kind = name.substr(0, open);
    // For "DataPieceArray<float>" the bracket is at 14 and the length is 21, so 21 - 14 - 2 = 5
    // characters are taken from index 15: "float". The string piece has no bracket and gets its
    // element type by hand.
    const std::string element = open == std::string::npos ? "string" : name.substr(open + 1, name.size() - open - 2);
    std::string field = "{\"name\":\"" + name + "\",\"type\":\"" + name + "\"";
    const std::string a = sampleValue(element, seed++);
    const std::string b = sampleValue(element, seed++);
    if (kind == "DataPieceValue" || kind == "DataPieceString") {
      field += ",\"default\":" + a;
    } else if (kind == "DataPieceArray") {
      // The declared size has to agree with the two default elements.
      field += ",\"size\":2,\"default\":[" + a + "," + b + "]";
    } else if (kind == "DataPieceVector") {
      field += ",\"default\":[" + a + "," + b + "]";
    } else {
      // What is left is the kind with named entries, whose default is an object. Its keys are
      // given out of alphabetical order.
      field += ",\"default\":{\"k\":" + a + ",\"j\":" + b + "}";
    }
    if (kind == "DataPieceValue" || kind == "DataPieceArray") {
      field += ",\"properties\":{\"p\":" + b + "}";
    }
    // Two seeds have been used by now, so seed is 4, 6, 8 and so on. It divides by 3 at 6, 12 and
    // 18, which makes every third field required and leaves both settings covered.
    field += ",\"tags\":{\"t\":\"" + element + "\"},\"required\":" + (seed % 3 == 0 ? "true" : "false") + "}";
    // After the first field seed is 4, so the comma starts with the second one.
    json += (seed > 4 ? "," : "") + field;
  }
  json += "]}";

  LogCapture log;
  ManualDataLayout original(json);
  EXPECT_TRUE(log.lines().empty());
  ASSERT_EQ(original.getFixedPieces().size() + original.getVariablePieces().size(), 123u);
  const std::string description = original.asJson();
  // No default may be lost on the way into the description. Properties were given to the value and
  // array kinds alone, which make up 60 of the 123 types.
  EXPECT_EQ(countOf(description, "\"default\""), 123u);
  EXPECT_EQ(countOf(description, "\"properties\""), 60u);

  auto rebuilt = DataLayout::makeFromJson(description);
  EXPECT_EQ(rebuilt->asJson(), description);
  EXPECT_EQ(rebuilt->getFixedDataSizeNeeded(), original.getFixedDataSizeNeeded());
  // The pieces in the fixed area are compared one by one; the variable ones are covered by the
  // equal descriptions above and the dumps below.
  for (size_t i = 0; i < original.getFixedPieces().size(); ++i) {
    EXPECT_TRUE(original.getFixedPieces()[i]->isSame(rebuilt->getFixedPieces()[i]));
  }

  // A record of the original: fixed values of bytes 1, variable fields staged with their defaults.
  for (DataPiece* piece : original.getVariablePieces()) {
    piece->stageCurrentValue();
  }
  original.getFixedData().assign(original.getFixedDataSizeNeeded(), 1);
  // The original reads back its own written payload first, so the rebuilt layout is mapped onto
  // data that went through a record and not onto staged values.
  readPayload(original, writePayload(original));
  EXPECT_TRUE(rebuilt->mapLayout(original));
  const std::string dump = compactDump(original);
  EXPECT_EQ(compactDump(*rebuilt), dump);
  // Both dumps are equal at this point, so looking for the markers in one of them is enough.
  EXPECT_EQ(dump.find(" *"), std::string::npos);
  EXPECT_EQ(dump.find("<unavailable>"), std::string::npos);
  JsonFormatProfileSpec withValues;
  withValues.writeValue = true;
  EXPECT_EQ(rebuilt->asJson(withValues), original.asJson(withValues));
}

// A faulty element costs just that element and one warning, while a faulty document gives an empty
// layout.
TEST(PieceFactory, Warnings) {
  struct Case {
    const char* name;
    std::string json;
    const char* warning;  // nullptr: none
    // Pieces expected to survive, fixed and variable together.
    size_t pieces;
  };
  const Case cases[] = {
      {"unknown type", R"({"data_layout":[{"name":"a","type":"DataPieceValue<int>"},{"name":"b","type":"DataPieceValue<float>"}]})",
       "Verify 'pc' failed: Could not build DataLayout type DataPieceValue<int>", 1},
      {"metadata root", R"({"metadata":[{"name":"a","type":"DataPieceValue<float>"}]})",
       "Verify 'node != document.MemberEnd() && node->value.IsArray()' failed: Missing data_layout object", 0},
      {"name missing", R"({"data_layout":[{"type":"DataPieceValue<float>"},{"name":"b","type":"DataPieceValue<float>"}]})",
       "Verify 'name != piece.MemberEnd() && name->value.IsString()' failed: name missing", 1},
      {"type missing", R"({"data_layout":[{"name":"a","type":5}]})",
       "Verify 'type != piece.MemberEnd() && type->value.IsString()' failed: type missing", 0},
      {"not a layout", "[1, 2]", "Verify 'document.IsObject()' failed: Not a valid datalayout: '[1, 2]'", 0},
      {"not JSON", "{oops", "Verify 'document.IsObject()' failed: Not a valid datalayout: '{oops'", 0},
      {"byte-order mark", "\xEF\xBB\xBF{\"data_layout\":[{\"name\":\"a\",\"type\":\"DataPieceValue<float>\"}]}",
       nullptr, 1},
      {"element not an object", R"({"data_layout":[7,{"name":"a","type":"DataPieceValue<float>"}]})", nullptr, 1},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Even text that is not JSON gives a layout object, so callers get an empty layout and not a
    // null pointer.
    auto layout = DataLayout::makeFromJson(c.json);
    ASSERT_TRUE(layout) << c.name;
    EXPECT_EQ(layout->getFixedPieces().size() + layout->getVariablePieces().size(), c.pieces) << c.name;
    if (c.warning != nullptr) {
      EXPECT_EQ(log.count(c.warning), 1u) << c.name;
      // Together with the count above, this rules out follow-up messages after the expected one.
      EXPECT_EQ(log.lines().size(), 1u) << c.name;
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.name;
    }
    if (c.pieces == 0) {
      EXPECT_EQ(layout->getFixedDataSizeNeeded(), 0u) << c.name;
    }
  }
}

// Members of the wrong JSON type are passed over without losing the field, and positions are
// worked out from the order of the fields, whatever "offset" or "index" say.
TEST(PieceFactory, DescriptionMembersRead) {
  ManualDataLayout layout(R"({"data_layout":[
      {"name":"v","type":"DataPieceVector<float>","index":5},
      {"name":"a","type":"DataPieceValue<int32_t>","offset":99,"required":1,"tags":["x"]},
      {"name":"b","type":"DataPieceValue<double>","offset":0,"required":true,"tags":{"s":"yes","n":3}},
      {"name":"c","type":"DataPieceArray<uint8_t>","size":-1},
      {"name":"d","type":"DataPieceArray<uint8_t>","size":1.5},
      {"name":"e","type":"DataPieceArray<uint8_t>","size":16}]})");
  const auto& fixed = layout.getFixedPieces();
  ASSERT_EQ(fixed.size(), 5u);
  // The int32_t comes first at 0 and the double follows at 4, packed without alignment, although
  // the description claims 99 and 0.
  EXPECT_EQ(fixed[0]->getOffset(), 0u);
  EXPECT_EQ(fixed[1]->getOffset(), 4u);
  // A "required" of 1 is a number and not a boolean, so it does not count. Tags given as an array
  // are dropped whole, and from the object on the next field just the text entry "s" is kept.
  EXPECT_FALSE(fixed[0]->isRequired());
  EXPECT_TRUE(fixed[0]->getTags().empty());
  EXPECT_TRUE(fixed[1]->isRequired());
  EXPECT_EQ(fixed[1]->getTags(), (std::map<std::string, std::string>{{"s", "yes"}}));
  // Sizes -1 and 1.5 are not usable counts and fall back to 0 elements, while 16 elements of
  // uint8_t take 16 bytes.
  EXPECT_EQ(fixed[2]->getPieceSize(), 0u);
  EXPECT_EQ(fixed[3]->getPieceSize(), 0u);
  EXPECT_EQ(fixed[4]->getPieceSize(), 16u);
  EXPECT_EQ(layout.getVariablePieces().at(0)->getOffset(), 0u);
}
