// Point and matrix elements: JSON reading and writing, text forms, sameness,
// and the stored bytes of their value, array, vector and map fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "layout_test_util.h"

using namespace ktq;
using ktq_test::readPayload;
using ktq_test::writePayload;
using Bytes = std::vector<uint8_t>;

namespace {

rapidjson::Document parse(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  return document;
}

// Searches the fixed fields first, then the variable ones, and returns the first whose label
// matches. The cast is to a reference, so asking for the wrong field type throws std::bad_cast
// instead of giving null. The result refers into the layout, which must outlive it.
template <typename P>
P& pieceOf(DataLayout& layout, const std::string& label) {
  for (const auto* list : {&layout.getFixedPieces(), &layout.getVariablePieces()}) {
    for (DataPiece* piece : *list) {
      if (piece->getLabel() == label) {
        return dynamic_cast<P&>(*piece);
      }
    }
  }
  throw std::runtime_error("no piece " + label);
}

// The stream keeps its default settings, so floating values print with at most six significant
// digits: 1234567.0 comes out as 1.23457e+06.
template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

template <typename P>
std::string printed(const P& piece, bool compact) {
  std::ostringstream out;
  if (compact) {
    piece.printCompact(out, "");
  } else {
    piece.print(out, "");
  }
  return out.str();
}

// Takes int so that literals such as 0xFF need no cast; the conversion to uint8_t keeps only the
// low eight bits of each.
Bytes hex(std::initializer_list<int> bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

TEST(GeometryElements, NamesAndSizes) {
  struct Case {
    // A reference rather than a copy: getTypeName hands out one lasting string per type, which the
    // last check of this test pins by comparing addresses.
    const std::string& name;
    std::string expected;
    size_t size;
    size_t expectedSize;
  };
  // Each size is the number of components times the component size, with no padding: Matrix3Dd is
  // 3 * 3 * 8 = 72 bytes. Fields store these elements as raw bytes, so padding would change the
  // stored data.
  const Case cases[] = {
      {getTypeName<Point2Dd>(), "Point2Dd", sizeof(Point2Dd), 16},   {getTypeName<Point2Df>(), "Point2Df", sizeof(Point2Df), 8},
      {getTypeName<Point2Di>(), "Point2Di", sizeof(Point2Di), 8},    {getTypeName<Point3Dd>(), "Point3Dd", sizeof(Point3Dd), 24},
      {getTypeName<Point3Df>(), "Point3Df", sizeof(Point3Df), 12},   {getTypeName<Point3Di>(), "Point3Di", sizeof(Point3Di), 12},
      {getTypeName<Point4Dd>(), "Point4Dd", sizeof(Point4Dd), 32},   {getTypeName<Point4Df>(), "Point4Df", sizeof(Point4Df), 16},
      {getTypeName<Point4Di>(), "Point4Di", sizeof(Point4Di), 16},   {getTypeName<Matrix2Dd>(), "Matrix2Dd", sizeof(Matrix2Dd), 32},
      {getTypeName<Matrix2Df>(), "Matrix2Df", sizeof(Matrix2Df), 16}, {getTypeName<Matrix2Di>(), "Matrix2Di", sizeof(Matrix2Di), 16},
      {getTypeName<Matrix3Dd>(), "Matrix3Dd", sizeof(Matrix3Dd), 72}, {getTypeName<Matrix3Df>(), "Matrix3Df", sizeof(Matrix3Df), 36},
      {getTypeName<Matrix3Di>(), "Matrix3Di", sizeof(Matrix3Di), 36}, {getTypeName<Matrix4Dd>(), "Matrix4Dd", sizeof(Matrix4Dd), 128},
      {getTypeName<Matrix4Df>(), "Matrix4Df", sizeof(Matrix4Df), 64}, {getTypeName<Matrix4Di>(), "Matrix4Di", sizeof(Matrix4Di), 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, c.expected);
    EXPECT_EQ(c.size, c.expectedSize) << c.expected;
  }
  EXPECT_EQ(&getTypeName<Matrix3Df>(), &getTypeName<Matrix3Df>());
}

// Numbers written with a fraction or exponent are cut toward zero and clamped to the int32 range.
// They pass through float first, so 2.9999999 gives 3, because the nearest float is already 3.0.
// JSON integers are not clamped: 3000000000.0 is accepted and becomes kMax, while 3000000000 is
// refused.
TEST(GeometryElements, ReadingIntCoordinates) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* json;
    bool read;
    Point2Di expected;
  };
  const Case cases[] = {
      {"[2.9, -2.9]", true, {2, -2}},
      {"[1e10, -1e10]", true, {kMax, kMin}},
      {"[2.9999999, -7.5]", true, {3, -7}},
      {"[3000000000.0, 1]", true, {kMax, 1}},
      {"[1e300, -1e300]", true, {kMax, kMin}},
      {"[2147483647, -2147483648]", true, {kMax, kMin}},
      {"[5, 2147483648]", false, {5, 9}},  // the integer outside 32 bits stops the read
      {"[3000000000, 1]", false, {9, 9}},
      {"[1, true]", false, {1, 9}},
      {"[1, 2, 3]", true, {9, 9}},  // another length: read, nothing written
      {"7", true, {9, 9}},
  };
  for (const Case& c : cases) {
    // Starting from nines shows which coordinates were written. A refused read keeps what it wrote
    // before the bad element, so [1, true] leaves {1, 9}.
    Point2Di point{9, 9};
    EXPECT_EQ(getFromJValue(parse(c.json), point), c.read) << c.json;
    EXPECT_EQ(point, c.expected) << c.json;
  }
}

TEST(GeometryElements, ReadingFloatingCoordinatesThroughFloat) {
  Point2Df f;
  // 16777217 is 2^24 + 1, which float cannot hold, so it rounds to 16777216. 1e39 is above the
  // largest float, about 3.4e38, and becomes infinity without failing the read.
  ASSERT_TRUE(getFromJValue(parse("[16777217, 1e39]"), f));
  EXPECT_EQ(f[0], 16777216.0f);
  EXPECT_TRUE(std::isinf(f[1]) && f[1] > 0);

  Point2Dd d;
  ASSERT_TRUE(getFromJValue(parse("[0.1, 0.2]"), d));
  // Even a double coordinate is read through float when the number lies in float's range, so 0.1
  // arrives as 0.1f widened and not as the double 0.1.
  EXPECT_EQ(d[0], static_cast<double>(0.1f));
  EXPECT_EQ(d[1], static_cast<double>(0.2f));
  // 1e-50 is within float's range in magnitude but too small for it, so it collapses to 0. 1e300
  // is beyond that range and is taken as a full double.
  ASSERT_TRUE(getFromJValue(parse("[1e-50, 1e300]"), d));
  EXPECT_EQ(d[0], 0.0);
  EXPECT_EQ(d[1], 1e300);
  ASSERT_TRUE(getFromJValue(parse("[7, -3]"), d));
  EXPECT_EQ(d, (Point2Dd{7, -3}));

  Point3Df p{4, 5, 6};
  // The string stops the read at the second coordinate: the first is already 1, and the other two
  // keep 5 and 6.
  EXPECT_FALSE(getFromJValue(parse(R"([1, "x", 3])"), p));
  EXPECT_EQ(p, (Point3Df{1, 5, 6}));
}

TEST(GeometryElements, ReadingMatrices) {
  Matrix2Di m;
  // A row that is not an array is skipped without an error and leaves zeros here, whereas a bad
  // number inside a row fails the whole matrix. A value that is no array at all also counts as
  // read.
  EXPECT_TRUE(getFromJValue(parse(R"([[1, 2], "s"])"), m));
  EXPECT_EQ(m, (Matrix2Di{{1, 2}, {0, 0}}));
  Matrix2Di bad;
  EXPECT_FALSE(getFromJValue(parse("[[1, 2], [3, true]]"), bad));
  Matrix3Dd notAnArray;
  EXPECT_TRUE(getFromJValue(parse("\"x\""), notAnArray));
  EXPECT_EQ(notAnArray, Matrix3Dd{});
  Matrix2Df rows;
  ASSERT_TRUE(getFromJValue(parse("[[0.5, 1.25], [-3, 1e-7]]"), rows));
  EXPECT_EQ(rows, (Matrix2Df{{0.5f, 1.25f}, {-3.0f, 1e-7f}}));
}

TEST(GeometryElements, ListsAndMaps) {
  auto description = parse(R"({"default": [[1, 2, 3], 5, [1, "s", 3], [4, 5, 6]],
                               "properties": {"a": [1, 2], "b": [1, true], "a": [3, 4]},
                               "cut": {"k\u0000ey": [1, 2]}, "wrong": [[1, 2]]})");
  std::vector<Point3Df> points;
  // Four entries give three points: 5 is not an array and is kept as a zero point, while the
  // string coordinate in the third entry makes its read fail, so that entry is dropped and the
  // next one moves up to index 2.
  EXPECT_TRUE(getJVector(points, description, "default"));
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], (Point3Df{1, 2, 3}));
  EXPECT_EQ(points[1], Point3Df{});
  EXPECT_EQ(points[2], (Point3Df{4, 5, 6}));

  std::map<std::string, Point2Di> map;
  // The key "a" occurs twice and the later value wins; "b" is dropped for its boolean. One entry
  // is therefore left, {3, 4}.
  EXPECT_TRUE(getJMap(map, description, "properties"));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["a"], (Point2Di{3, 4}));
  // The decoded key holds a NUL and is cut there on reading, leaving "k". The size of 1 also shows
  // that the earlier entry "a" was cleared before filling.
  EXPECT_TRUE(getJMap(map, description, "cut"));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "k");

  // A member of the wrong JSON type returns false and still empties the output, so callers must
  // not count on their old contents after a failure. The vector check below does the same with an
  // object in place of an array.
  EXPECT_FALSE(getJMap(map, description, "wrong"));
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(getJVector(points, description, "properties"));
  EXPECT_TRUE(points.empty());
  EXPECT_FALSE(getJVector(points, description, "missing"));

  // A four-component int point list: a string reads as zero, a bad number drops the entry.
  auto ints = parse(R"({"default": ["s", [1, 2, "s", 4], [5, 6, 7, 8], [1, 2, 3]]})");
  std::vector<Point4Di> four;
  EXPECT_TRUE(getJVector(four, ints, "default"));
  ASSERT_EQ(four.size(), 3u);
  EXPECT_EQ(four[0], Point4Di{});
  EXPECT_EQ(four[1], (Point4Di{5, 6, 7, 8}));
  // An entry with the wrong number of coordinates is not an error; it stays in the list as a zero
  // point.
  EXPECT_EQ(four[2], Point4Di{});
}

TEST(GeometryElements, JsonForms) {
  rapidjson::Document document(rapidjson::kObjectType);
  JsonWrapper rj{document, document.GetAllocator()};
  rj.addMember("value", Point2Dd{0.1, 2});
  rj.addMember("default", Point4Di{1, -2, 3, 4});
  const Matrix3Dd identity{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  rapidjson::Value matrix = rj.jValue(identity);
  rj.addMember("properties", matrix);
  // Empty containers add no member at all, so a reader finds the name missing rather than an empty
  // list or object.
  serializeVector(std::vector<Point2Df>{}, rj, "empty");
  serializeMap(std::map<std::string, Matrix2Di>{}, rj, "none");
  // The explicit length of 3 keeps the NUL inside the key; building the string from the literal
  // alone would stop after "a". Writing keeps all three characters although reading cuts at the
  // NUL, so such a key does not survive a round trip.
  serializeMap(std::map<std::string, Matrix2Di>{{std::string("a\0b", 3), {{-7, 1}, {2, 3}}}}, rj, "map");

  EXPECT_FALSE(document.HasMember("empty"));
  EXPECT_FALSE(document.HasMember("none"));
  Point2Dd back;
  ASSERT_TRUE(getFromJValue(document["value"], back));
  // The member was written as the double 0.1, but reading goes through float, so a double point
  // does not always come back equal.
  EXPECT_EQ(back, (Point2Dd{static_cast<double>(0.1f), 2}));
  ASSERT_TRUE(document["default"][1].IsInt());
  EXPECT_EQ(document["default"][1].GetInt(), -2);

  const auto& rows = document["properties"];
  ASSERT_TRUE(rows.IsArray());
  ASSERT_EQ(rows.Size(), 3u);
  for (rapidjson::SizeType r = 0; r < 3; ++r) {
    ASSERT_EQ(rows[r].Size(), 3u);
    for (rapidjson::SizeType c = 0; c < 3; ++c) {
      // Whole values such as 1.0 must stay JSON doubles. On reading, the number kind decides
      // whether a value is clamped or refused, as the int coordinate cases show.
      EXPECT_TRUE(rows[r][c].IsDouble());
      EXPECT_EQ(rows[r][c].GetDouble(), r == c ? 1.0 : 0.0);
    }
  }
  const auto& map = document["map"];
  ASSERT_EQ(map.MemberCount(), 1u);
  EXPECT_EQ(map.MemberBegin()->name.GetStringLength(), 3u);  // the whole key is written
  EXPECT_TRUE(map.MemberBegin()->value[0][0].IsInt());
  EXPECT_EQ(map.MemberBegin()->value[0][0].GetInt(), -7);

  // A float written as the double it widens to reads back as the same float.
  rapidjson::Document floats(rapidjson::kObjectType);
  JsonWrapper frj{floats, floats.GetAllocator()};
  frj.addMember("value", Point3Df{0.1f, -2.5f, 1e-7f});
  Point3Df floatBack;
  ASSERT_TRUE(getFromJValue(floats["value"], floatBack));
  EXPECT_EQ(floatBack, (Point3Df{0.1f, -2.5f, 1e-7f}));
}

// The expected counts agree with 100 divided by the text length plus one, rounded down. "[1, 2, 3,
// 4]" has 12 characters, so 100 / 13 gives 7; the 18 characters of "[-100000, 2, 3, 4]" give 100 /
// 19 = 5. The count thus depends on the value and not only on the type.
TEST(GeometryElements, TextFormsAndCountsPerLine) {
  struct Case {
    std::string text;
    std::string expected;
    size_t count;
    size_t expectedCount;
  };
  const Matrix2Dd mixed{{0.5, 1.25}, {-3, 1e-7}};
  const Matrix3Di identity{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const Case cases[] = {
      {text(Point4Di{1, 2, 3, 4}), "[1, 2, 3, 4]", getCountPerLine(Point4Di{1, 2, 3, 4}), 7},
      {text(Matrix2Di{}), "[[0, 0], [0, 0]]", getCountPerLine(Matrix2Di{}), 5},
      {text(mixed), "[[0.5, 1.25], [-3, 1e-07]]", getCountPerLine(mixed), 3},
      {text(identity), "[[1, 0, 0], [0, 1, 0], [0, 0, 1]]", getCountPerLine(identity), 2},
      {text(Matrix4Df{}), "[[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]", getCountPerLine(Matrix4Df{}), 1},
      {text(Point2Dd{0.5, 1234567}), "[0.5, 1.23457e+06]", getCountPerLine(Point2Dd{0.5, 1234567}), 5},
      {text(Point2Di{3, -4}), "[3, -4]", getCountPerLine(Point2Di{3, -4}), 12},
      {text(Point4Di{-100000, 2, 3, 4}), "[-100000, 2, 3, 4]", getCountPerLine(Point4Di{-100000, 2, 3, 4}), 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    EXPECT_EQ(c.count, c.expectedCount) << c.expected;
  }
}

TEST(GeometryElements, Sameness) {
  struct Case {
    double a;
    double b;
    bool same;
  };
  const Case cases[] = {
      {100, 100.01, true}, {100, 100.02, false}, {0, 1e-300, false}, {-2, 2, false},
      {1e-9, 0, false},    {0.0, -0.0, true},    {1, 1.00005, true}, {1, 1.0002, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSame(Matrix2Dd{{c.a, 1}, {1, 1}}, Matrix2Dd{{c.b, 1}, {1, 1}}), c.same) << c.a << " " << c.b;
    // Compared with the scalar result rather than with c.same, because narrowing to float can
    // change the answer: 1e-300 becomes 0.0f, which is the same as 0, though the doubles differ.
    EXPECT_EQ(isSameElement(Point3Df{1, static_cast<float>(c.a), 2}, Point3Df{1, static_cast<float>(c.b), 2}),
              isSameElement(static_cast<float>(c.a), static_cast<float>(c.b)));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is not the same as itself, so a point holding one never matches even an identical copy.
  EXPECT_FALSE(isSameElement(Point2Dd{nan, 0}, Point2Dd{nan, 0}));
  EXPECT_FALSE(isSame(Matrix2Di{{1, 2}, {3, 4}}, Matrix2Di{{1, 2}, {3, 5}}));
  EXPECT_TRUE(isSame(Matrix2Di{{1, 2}, {3, 4}}, Matrix2Di{{1, 2}, {3, 4}}));
  std::map<std::string, Point2Dd> p{{"a", {1, 2}}};
  std::map<std::string, Point2Dd> pq{{"a", {1, 2}}, {"b", {0, 0}}};
  std::map<std::string, Point2Dd> b{{"b", {1, 2}}};
  // Maps need the same keys as well as close values: an extra entry or another key with equal
  // values makes them differ, while 1 against 1.00005 under one key passes.
  EXPECT_FALSE(isSame(p, pq));
  EXPECT_FALSE(isSame(p, b));
  EXPECT_TRUE(isSame(p, std::map<std::string, Point2Dd>{{"a", {1.00005, 2}}}));
}

TEST(GeometryPieces, StoredBytes) {
  // Two fixed fields, 16 bytes for the matrix and 4 * 16 = 64 for the array, are followed by two
  // variable fields whose contents lie after the fixed area.
  ManualDataLayout layout(R"({"data_layout":[
      {"name":"m","type":"DataPieceValue<Matrix2Di>"},
      {"name":"arr","type":"DataPieceArray<Point2Dd>","size":4},
      {"name":"v","type":"DataPieceVector<Point3Df>"},
      {"name":"map","type":"DataPieceStringMap<Point2Di>"}]})");
  EXPECT_EQ(pieceOf<DataPiece>(layout, "m").getPieceSize(), 16u);
  EXPECT_EQ(pieceOf<DataPiece>(layout, "arr").getPieceSize(), 64u);
  // The fixed area must have its full size before set() writes into it; zero filling also gives
  // the array, which is never set, known contents.
  layout.getFixedData().assign(layout.getFixedDataSizeNeeded(), 0);
  pieceOf<DataPieceValue<Matrix2Di>>(layout, "m").set(Matrix2Di{{1, 2}, {3, 4}});
  pieceOf<DataPieceVector<Point3Df>>(layout, "v").stage({{1, 2, 3}});
  pieceOf<DataPieceStringMap<Point2Di>>(layout, "map").stage({{"a", {-1, 2}}});
  const Bytes payload = writePayload(layout);

  // Fixed area: the matrix row by row, then the array, then the index.
  const Bytes matrix(payload.begin(), payload.begin() + 16);
  EXPECT_EQ(matrix, hex({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}));
  const size_t fixed = layout.getFixedDataSizeNeeded();
  const Bytes variable(payload.begin() + static_cast<ptrdiff_t>(fixed), payload.end());
  // Floats and ints are little-endian and packed without gaps: 12 bytes for the point, then the
  // map entry as a 4-byte key length, the key byte 0x61 and two ints, where -1 is four 0xFF bytes.
  // That makes 25 bytes in all.
  EXPECT_EQ(variable, hex({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40,  // [1, 2, 3]
                           0x01, 0x00, 0x00, 0x00, 0x61, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00}));

  // The reader is built only from the JSON of the first layout, so this also checks that the
  // written description is enough to decode the payload.
  ManualDataLayout reader(layout.asJson());
  readPayload(reader, payload);
  EXPECT_EQ(pieceOf<DataPieceValue<Matrix2Di>>(reader, "m").get(), (Matrix2Di{{1, 2}, {3, 4}}));
  std::vector<Point3Df> points;
  EXPECT_TRUE(pieceOf<DataPieceVector<Point3Df>>(reader, "v").get(points));
  EXPECT_EQ(points, (std::vector<Point3Df>{{1, 2, 3}}));
  std::map<std::string, Point2Di> map;
  EXPECT_TRUE(pieceOf<DataPieceStringMap<Point2Di>>(reader, "map").get(map));
  EXPECT_EQ(map, (std::map<std::string, Point2Di>{{"a", {-1, 2}}}));
  std::vector<Point2Dd> four;
  EXPECT_TRUE(pieceOf<DataPieceArray<Point2Dd>>(reader, "arr").get(four));
  EXPECT_EQ(four.size(), 4u);
}

TEST(GeometryPieces, PartialVectorData) {
  ManualDataLayout layout(R"({"data_layout":[{"name":"v","type":"DataPieceVector<Matrix3Dd>","default":[]}]})");
  const Matrix3Dd identity{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // 80 bytes hold one matrix of 72 bytes and 8 left over. The incomplete second element is ignored
  // and the read still succeeds with one value.
  Bytes data(80, 0);
  std::memcpy(data.data(), &identity, sizeof(identity));
  const size_t fixed = layout.getFixedDataSizeNeeded();
  layout.getFixedData().assign(fixed, 0);
  const uint32_t size = 80;
  // The fixed area ends with the byte size of the only variable field. It must equal the amount of
  // variable data assigned below; the other index bytes stay zero.
  std::memcpy(layout.getFixedData().data() + fixed - 4, &size, 4);
  layout.getVarData().assign(data.begin(), data.end());
  std::vector<Matrix3Dd> values;
  EXPECT_TRUE(pieceOf<DataPieceVector<Matrix3Dd>>(layout, "v").get(values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], identity);
}

TEST(GeometryPieces, DefaultsFromDescription) {
  // A default goes through the same element reading as above: "not rows" is accepted and gives
  // zeros, whereas the string inside a row of "refused" leaves that field without a default.
  ManualDataLayout layout(R"({"data_layout":[
      {"name":"p","type":"DataPieceValue<Point3Df>","default":[1.5,-2.5,0.25]},
      {"name":"zeros","type":"DataPieceValue<Matrix2Dd>","default":"not rows"},
      {"name":"refused","type":"DataPieceValue<Matrix2Dd>","default":[[1,2],[3,"s"]]},
      {"name":"q","type":"DataPieceValue<Point2Di>"},
      {"name":"arr","type":"DataPieceArray<Point2Di>","size":3,"default":[[1,2],[3,4]]}]})");
  ManualDataLayout nothing(R"({"data_layout":[]})");
  layout.mapLayout(nothing);  // no field finds its data
  Point3Df p;
  EXPECT_TRUE(pieceOf<DataPieceValue<Point3Df>>(layout, "p").getDefault(p));
  EXPECT_EQ(p, (Point3Df{1.5f, -2.5f, 0.25f}));
  // Filled with nines so that the zeros expected afterwards prove that getDefault wrote to it.
  Matrix2Dd m{{9, 9}, {9, 9}};
  EXPECT_TRUE(pieceOf<DataPieceValue<Matrix2Dd>>(layout, "zeros").getDefault(m));
  EXPECT_EQ(m, Matrix2Dd{});
  EXPECT_FALSE(pieceOf<DataPieceValue<Matrix2Dd>>(layout, "refused").getDefault(m));
  std::vector<Point2Di> arr;
  // False means that no stored data was found, yet the output is filled from the default. It gets
  // the two entries given there and is not padded to the declared size of 3.
  EXPECT_FALSE(pieceOf<DataPieceArray<Point2Di>>(layout, "arr").get(arr));
  EXPECT_EQ(arr, (std::vector<Point2Di>{{1, 2}, {3, 4}}));

  // With no data mapped, the compact form prints the value the field falls back to: the default
  // for "p" and zeros for "q", which has none.
  EXPECT_EQ(printed(pieceOf<DataPieceValue<Point3Df>>(layout, "p"), true), "p: [1.5, -2.5, 0.25] *\n");
  EXPECT_EQ(printed(pieceOf<DataPieceValue<Point2Di>>(layout, "q"), true), "q: [0, 0] *\n");
  // With nothing to read, a point of two or three coordinates ends its line; a matrix does not.
  EXPECT_EQ(printed(pieceOf<DataPieceValue<Point2Di>>(layout, "q"), false), "q (Point2Di) @ <unavailable>+8\n");
  EXPECT_EQ(printed(pieceOf<DataPieceValue<Matrix2Dd>>(layout, "zeros"), false),
            "zeros (Matrix2Dd) @ <unavailable>+32");
}

TEST(GeometryPieces, SamenessOfFields) {
  // None of these layouts is given any data, so the comparison rests on the defaults. In "close"
  // the differences stay within the tolerance, for example 4 against 4.0001; in "far" each field
  // has one component beyond it.
  ManualDataLayout a(R"({"data_layout":[
      {"name":"p","type":"DataPieceValue<Point2Dd>","default":[1,2]},
      {"name":"v","type":"DataPieceVector<Point2Di>","default":[[1,2]]},
      {"name":"m","type":"DataPieceStringMap<Matrix2Df>","default":{"k":[[1,2],[3,4]]}}]})");
  ManualDataLayout close(R"({"data_layout":[
      {"name":"p","type":"DataPieceValue<Point2Dd>","default":[1.00005,2]},
      {"name":"v","type":"DataPieceVector<Point2Di>","default":[[1,2]]},
      {"name":"m","type":"DataPieceStringMap<Matrix2Df>","default":{"k":[[1,2],[3,4.0001]]}}]})");
  ManualDataLayout far(R"({"data_layout":[
      {"name":"p","type":"DataPieceValue<Point2Dd>","default":[1.0002,2]},
      {"name":"v","type":"DataPieceVector<Point2Di>","default":[[1,3]]},
      {"name":"m","type":"DataPieceStringMap<Matrix2Df>","default":{"k":[[1,2],[3,5]]}}]})");
  ManualDataLayout none(R"({"data_layout":[{"name":"p","type":"DataPieceValue<Point2Dd>"}]})");
  for (const char* label : {"p", "v", "m"}) {
    EXPECT_TRUE(pieceOf<DataPiece>(a, label).isSame(&pieceOf<DataPiece>(close, label))) << label;
    EXPECT_FALSE(pieceOf<DataPiece>(a, label).isSame(&pieceOf<DataPiece>(far, label))) << label;
  }
  // A field with a default and one without are not the same, although name and type agree.
  EXPECT_FALSE(pieceOf<DataPiece>(a, "p").isSame(&pieceOf<DataPiece>(none, "p")));
}

TEST(GeometryPieces, VectorLinesInPrint) {
  ManualDataLayout layout(R"({"data_layout":[{"name":"v","type":"DataPieceVector<Point4Di>"}]})");
  auto& v = pieceOf<DataPieceVector<Point4Di>>(layout, "v");
  // Eight points of 12 characters each are one more than the seven that fit on a line, which
  // forces a second line. Writing and reading back through the same layout gives print() stored
  // data and the count of 8 to show.
  v.stage(std::vector<Point4Di>(8, Point4Di{1, 2, 3, 4}));
  readPayload(layout, writePayload(layout));
  std::string line7 = "\n    ";
  for (int i = 0; i < 7; ++i) {
    // Only the first point on the line goes without a leading space, since the four-space indent
    // already precedes it.
    line7 += (i ? " " : "") + std::string("[1, 2, 3, 4]");
  }
  EXPECT_EQ(printed(v, false),
            "v (vector<Point4Di>) @ index: 0, count: 8\n  Values:" + line7 + "\n    [1, 2, 3, 4]\n");
}
