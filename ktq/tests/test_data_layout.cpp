// Data layouts: payload bytes, declarations and their lock, mapping, JSON
// descriptions and the fatal checks.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "layout_test_util.h"

using namespace ktq;
using ktq_test::readPayload;
using ktq_test::TestLayout;
using ktq_test::writePayload;
using Bytes = std::vector<uint8_t>;

namespace {

// Fixed-size and variable-size pieces alternate here so that declaration order differs from byte
// order in the payload. C++ builds the base first and the members in order, so each piece joins
// the layout that the base opened, and `end` has to stay last because its construction closes the
// declaration.
struct PayloadExample : AutoDataLayout {
  DataPieceValue<uint64_t> big{"big"};
  DataPieceString text{"text"};
  DataPieceValue<uint8_t> small{"small"};
  DataPieceVector<std::string> words{"words"};
  AutoDataLayoutEnd end;
};

}  // namespace

TEST(DataLayout, PayloadBytesAndReadingBack) {
  PayloadExample written;
  written.big.set(7);
  written.text.stage("abc");
  written.small.set(1);
  written.words.stage({"x", ""});
  // Fixed area: 8 bytes for big, 1 for small, then one 8-byte index entry for each of the two
  // variable pieces, 9 + 16 = 25.
  EXPECT_EQ(written.getFixedDataSizeNeeded(), 25u);
  // The text takes 3 bytes. The vector takes 13: a 4-byte count, then a 4-byte length before each
  // string, and the single byte of "x", so 4 + 4 + 1 + 4. Together that makes 16.
  EXPECT_EQ(written.getVarDataSizeNeeded(), 16u);
  const Bytes payload = writePayload(written);
  // Order of the bytes: big, small, the index entries as little-endian offset and size pairs, (0,
  // 3) for text and (3, 13) for words, then the variable data. All fixed values come before the
  // index, although small is declared after text.
  const Bytes expected = {7, 0, 0, 0, 0, 0, 0, 0,  1,  0, 0, 0, 0, 3, 0, 0, 0,  3, 0, 0, 0,  13, 0, 0, 0,
                          'a', 'b', 'c', 2, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 0, 0, 0};
  EXPECT_EQ(payload, expected);

  PayloadExample read;
  readPayload(read, payload);
  // This size comes from the index that was just read, not from staged values: the last entry ends
  // at 3 + 13 = 16. A reader can thus learn how much variable data follows once it has the fixed
  // area.
  EXPECT_EQ(read.getVarDataSizeFromIndex(), 16u);
  EXPECT_EQ(read.big.get(), 7u);
  EXPECT_EQ(read.small.get(), 1u);
  EXPECT_EQ(read.text.get(), "abc");
  std::vector<std::string> words;
  EXPECT_TRUE(read.words.get(words));
  EXPECT_EQ(words, (std::vector<std::string>{"x", ""}));

  // A fixed area of the wrong size announces no variable data.
  read.getFixedData().resize(24);
  EXPECT_EQ(read.getVarDataSizeFromIndex(), 0u);
}

// Covers layouts that lack one or both kinds of piece, then one that mixes them, to pin how each
// kind is numbered.
TEST(DataLayout, FixedOnlyVariableOnlyAndInterleavedDeclarations) {
  struct Empty : AutoDataLayout {
    AutoDataLayoutEnd end;
  } empty;
  EXPECT_EQ(empty.getFixedDataSizeNeeded(), 0u);
  EXPECT_EQ(empty.getVarDataSizeFromIndex(), 0u);
  EXPECT_TRUE(writePayload(empty).empty());

  struct FixedOnly : AutoDataLayout {
    DataPieceValue<int16_t> a{"a"};
    DataPieceValue<double> b{"b"};
    AutoDataLayoutEnd end;
  } fixedOnly;
  fixedOnly.a.set(-2);
  fixedOnly.b.set(0.5);
  EXPECT_EQ(fixedOnly.getFixedDataSizeNeeded(), 10u);
  // Values are packed without alignment padding: the double starts right after the 2-byte integer.
  // The expected payload is -2 as FE FF, followed by 0.5 in little-endian IEEE form.
  EXPECT_EQ(fixedOnly.b.getOffset(), 2u);
  EXPECT_EQ(writePayload(fixedOnly), (Bytes{0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F}));

  struct VariableOnly : AutoDataLayout {
    DataPieceString a{"a"};
    DataPieceStringMap<std::string> b{"b"};
    AutoDataLayoutEnd end;
  } variableOnly;
  // An empty string and a map with nothing staged both encode to zero bytes, so the map writes no
  // count either. Only the two 8-byte index entries remain.
  variableOnly.a.stage("");
  // Pieces that encode to no bytes get size-0 entries at the running offset.
  EXPECT_EQ(writePayload(variableOnly), (Bytes(16, 0)));
  variableOnly.a.stage("hi");
  // The entry for a is (0, 2). The entry for b is (2, 0): its size is zero, but its offset has
  // moved past "hi".
  EXPECT_EQ(writePayload(variableOnly), (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}));

  struct Interleaved : AutoDataLayout {
    DataPieceString s1{"s1"};
    DataPieceValue<uint32_t> f1{"f1"};
    DataPieceVector<int8_t> v{"v"};
    DataPieceValue<uint8_t> f2{"f2"};
    AutoDataLayoutEnd end;
  } interleaved;
  // getOffset() has two meanings. For a fixed piece it is a byte offset among the fixed values,
  // for a variable piece its position in the index. Both count from 0 independently, which is why
  // f1 and s1 both report 0.
  EXPECT_EQ(interleaved.f1.getOffset(), 0u);
  EXPECT_EQ(interleaved.f2.getOffset(), 4u);
  EXPECT_EQ(interleaved.s1.getOffset(), 0u);
  EXPECT_EQ(interleaved.v.getOffset(), 1u);
  // 4 + 1 bytes of values, plus two index entries of 8 bytes.
  EXPECT_EQ(interleaved.getFixedDataSizeNeeded(), 5u + 16u);
  ASSERT_EQ(interleaved.getFixedPieces().size(), 2u);
  EXPECT_EQ(interleaved.getFixedPieces()[1], &interleaved.f2);
}

// An index entry may reach exactly to the end of the variable data but not beyond it. An entry of
// size 0 still counts as an available, empty string and does not fall back to the default.
TEST(DataLayout, IndexEntriesAtAndPastTheEndOfTheVariableData) {
  const struct {
    const char* name;
    uint32_t size;  // of the string's index entry; the variable data holds 4 bytes
    bool available;
  } cases[] = {{"ends exactly at the end", 4, true}, {"one byte past the end", 5, false}, {"empty", 0, true}};
  for (const auto& c : cases) {
    struct L : AutoDataLayout {
      DataPieceString s{"s"};
      AutoDataLayoutEnd end;
    } layout;
    layout.s.setDefault("dflt");
    // One index entry, offset 0 and the size under test, followed by the 4 bytes of variable data.
    // The size is written as a single byte, so the table values must stay below 256.
    Bytes payload = {0, 0, 0, 0, static_cast<uint8_t>(c.size), 0, 0, 0, 'a', 'b', 'c', 'd'};
    // The two areas are filled directly, since staging and writing a string would produce an entry
    // that agrees with its data. The first 8 bytes are the whole fixed area of a layout with a
    // single string.
    layout.getFixedData().assign(payload.begin(), payload.begin() + 8);
    layout.getVarData().assign(payload.begin() + 8, payload.end());
    EXPECT_EQ(layout.s.isAvailable(), c.available) << c.name;
    std::string value;
    EXPECT_EQ(layout.s.get(value), c.available) << c.name;
    // With size 5, get() returns false and still fills the output with the default "dflt". With
    // size 0 it returns true and the output is "".
    EXPECT_EQ(value, c.available ? std::string("abcd").substr(0, c.size) : "dflt") << c.name;
  }
}

namespace {

// A declared layout of pieces named by short codes: d double, f float, s string,
// a float[2], A float[3], v vector<int32_t>; a trailing ! marks a required piece.
std::string describe(const std::vector<std::string>& fields) {
  std::string json = "{\"data_layout\":[";
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    const char code = field[0];
    const bool required = field.back() == '!';
    // The label starts after the code and the colon, and excludes a trailing mark: "f:z!" has 4
    // characters, so 4 - 2 - 1 = 1 is left, giving "z". The label itself therefore must not end in
    // an exclamation mark.
    const std::string label = field.substr(2, field.size() - 2 - (required ? 1 : 0));
    std::string type;
    std::string size;
    // A code not listed here leaves the type empty in the JSON, so a new code needs its own case.
    // The a and A codes differ just in the element count, which lets a table row test that the
    // count is part of a match.
    switch (code) {
      case 'd': type = "DataPieceValue<double>"; break;
      case 'f': type = "DataPieceValue<float>"; break;
      case 's': type = "DataPieceString"; break;
      case 'a': type = "DataPieceArray<float>"; size = ",\"size\":2"; break;
      case 'A': type = "DataPieceArray<float>"; size = ",\"size\":3"; break;
      case 'v': type = "DataPieceVector<int32_t>"; break;
    }
    json += std::string(i ? "," : "") + "{\"name\":\"" + label + "\",\"type\":\"" + type + "\"" + size +
            (required ? ",\"required\":true" : "") + "}";
  }
  return json + "]}";
}

}  // namespace

// A piece maps only onto a target piece with the same label, type and array count. Missing pieces
// make the mapping fail only when they are required, so an empty declared layout maps successfully
// onto anything in the table.
TEST(DataLayout, MappingTable) {
  const struct {
    const char* name;
    std::vector<std::string> declared;
    std::vector<std::string> target;
    std::vector<int> found;  // per declared piece, the target piece it maps onto, or -1
    bool result;
  } cases[] = {
      {"identical", {"d:t", "f:x", "s:n"}, {"d:t", "f:x", "s:n"}, {0, 1, 2}, true},
      {"reordered, found after wrapping", {"f:x", "d:t"}, {"d:t", "f:x"}, {1, 0}, true},
      {"extra target fields", {"d:t", "f:x", "v:w"}, {"f:e", "d:t", "s:q", "f:x", "v:w"}, {1, 3, 4}, true},
      {"required missing", {"d:t", "f:z!", "f:x"}, {"d:t", "f:x"}, {0, -1, 1}, false},
      {"missing, not required", {"d:t", "f:z"}, {"d:t"}, {0, -1}, true},
      {"another element type", {"f:t", "d:x"}, {"d:t", "d:x"}, {-1, 1}, true},
      {"another array count", {"a:arr", "d:x"}, {"A:arr", "d:x"}, {-1, 1}, true},
      {"fixed and variable of one label", {"s:t", "d:n"}, {"d:t", "s:n"}, {-1, -1}, true},
      {"two identical pieces share a target", {"d:t", "d:t"}, {"d:t"}, {0, 0}, true},
      {"empty declared layout", {}, {"d:t"}, {}, true},
      {"empty target", {"d:t", "s:n!"}, {}, {-1, -1}, false},
  };
  for (const auto& c : cases) {
    TestLayout declared(describe(c.declared));
    TestLayout target(describe(c.target));
    EXPECT_EQ(declared.mapLayout(target), c.result) << c.name;
    EXPECT_EQ(declared.getRequiredPiecesMapped(), c.result) << c.name;
    // The target is recorded even when the result is false, so a caller has to look at the result
    // and not at getMappedLayout() to learn whether the required pieces were found.
    EXPECT_EQ(declared.getMappedLayout(), &target) << c.name;
    for (size_t i = 0; i < c.found.size(); ++i) {
      // A mapped piece reports its target's offset or index instead of its own. In the "extra
      // target fields" row, t reports byte 4 (after the float e), x byte 12, and w index 1, behind
      // the string q.
      const size_t expected = c.found[i] < 0 ? DataLayout::kNotFound : target.piece(c.found[i]).getOffset();
      EXPECT_EQ(declared.piece(i).getOffset(), expected) << c.name << " piece " << i;
    }
  }
}

// Three layouts are chained: declared maps onto middle, which maps onto file. Only file holds the
// data, so a value read through declared must be resolved through both steps.
TEST(DataLayout, ReadsFollowTheMappingChain) {
  TestLayout file(describe({"f:extra", "d:t", "s:n", "v:w"}));
  file.as<DataPieceValue<double>>(1).set(2.5);
  file.as<DataPieceString>(2).stage("name");
  file.as<DataPieceVector<int32_t>>(3).stage({1, 2});
  // Passing the file's own payload back into it makes the staged string and vector readable
  // through get(), as they would be after reading a record.
  readPayload(file, writePayload(file));

  TestLayout middle(describe({"v:w", "d:t", "s:n"}));
  TestLayout declared(describe({"s:n", "d:t", "d:gone"}));
  EXPECT_TRUE(middle.mapLayout(file));
  EXPECT_TRUE(declared.mapLayout(middle));
  // The reading layout is the end of the chain, not the layout that was passed to mapLayout().
  EXPECT_EQ(&declared.getReadingLayout(), &file);
  EXPECT_EQ(declared.as<DataPieceValue<double>>(1).get(), 2.5);
  EXPECT_EQ(declared.as<DataPieceString>(0).get(), "name");
  // Neither middle nor file has a piece named "gone", so this one stays unavailable. mapLayout()
  // still returned true because the piece is not required.
  EXPECT_FALSE(declared.piece(2).isAvailable());
  std::vector<int32_t> w;
  EXPECT_TRUE(middle.as<DataPieceVector<int32_t>>(0).get(w));
  EXPECT_EQ(w, (std::vector<int32_t>{1, 2}));
  // A new layout pass forgets the mapping: the string is read from the
  // layout's own zeroed index, which describes an empty string.
  declared.initLayout();
  EXPECT_EQ(declared.getMappedLayout(), nullptr);
  EXPECT_EQ(declared.as<DataPieceString>(0).get(), "");
}

TEST(DataLayout, JsonDescription) {
  struct Example : AutoDataLayout {
    DataPieceValue<double> timestamp{"timestamp"};
    DataPieceValue<float> fVal{"fVal"};
    DataPieceString name{"name"};
    AutoDataLayoutEnd end;
  } example;
  // The flag is set after the declaration has ended and still shows in the description. The other
  // two pieces are not required and write no "required" member at all.
  example.name.setRequired(true);
  EXPECT_EQ(example.asJson(),
            "{\"data_layout\":[{\"name\":\"timestamp\",\"type\":\"DataPieceValue<double>\",\"offset\":0},"
            "{\"name\":\"fVal\",\"type\":\"DataPieceValue<float>\",\"offset\":8},"
            "{\"name\":\"name\",\"type\":\"DataPieceString\",\"index\":0,\"required\":true}]}");

  // Every member, in order; short type names; the alternative root.
  TestLayout full(R"({"data_layout":[
      {"name":"arr","type":"DataPieceArray<int8_t>","size":2,"default":[1,2],"properties":{"p":3},
       "tags":{"z":"1","a":"2"},"required":true},
      {"name":"m","type":"DataPieceStringMap<double>","default":{"k":1.5}},
      {"name":"s","type":"DataPieceString","default":"d"}]})");
  // The array is deliberately left unset. Its "value" is then the stored [0,0], not its default
  // [1,2], because a fixed value in a layout's own buffer is available.
  full.as<DataPieceStringMap<double>>(1).stage({{"v", 0.25}});
  full.as<DataPieceString>(2).stage("now");
  readPayload(full, writePayload(full));
  JsonFormatProfileSpec all;
  all.writeValue = true;
  all.shortTypeNames = true;
  all.metadataRoot = true;
  // Tags come out sorted by key, not in the order they were read. "value" stands ahead of "name"
  // for the array and the map, but after "index" for the string. The comparison is on exact text,
  // so changing the member order breaks it.
  EXPECT_EQ(full.asJson(all),
            "{\"metadata\":[{\"value\":[0,0],\"name\":\"arr\",\"type\":\"Array<int8_t>\",\"offset\":0,"
            "\"tags\":{\"a\":\"2\",\"z\":\"1\"},\"required\":true,\"size\":2,\"default\":[1,2],"
            "\"properties\":{\"p\":3}},"
            "{\"value\":{\"v\":0.25},\"name\":\"m\",\"type\":\"StringMap<double>\",\"index\":0,"
            "\"default\":{\"k\":1.5}},"
            "{\"name\":\"s\",\"type\":\"String\",\"index\":1,\"value\":\"now\",\"default\":\"d\"}]}");

  // Omissions: no "tags", "default" or "required" without content; pieces
  // that are not available write no offset and no value.
  TestLayout bare(R"({"data_layout":[{"name":"f","type":"DataPieceValue<float>"},
      {"name":"v","type":"DataPieceVector<string>","default":[]}, {"name":"s","type":"DataPieceString"}]})");
  TestLayout nothing(R"({"data_layout":[]})");
  // Mapping onto a layout without pieces makes all three pieces unavailable, which is what removes
  // their offset, index and value from the text.
  bare.mapLayout(nothing);
  EXPECT_EQ(bare.asJson(all),
            "{\"metadata\":[{\"name\":\"f\",\"type\":\"Value<float>\"},{\"name\":\"v\",\"type\":\"Vector<string>\"},"
            "{\"name\":\"s\",\"type\":\"String\"}]}");

  JsonFormatProfileSpec pretty;
  pretty.pretty = true;
  pretty.writeType = false;
  // An empty list stays on one line as [] in pretty output instead of being split over two lines.
  EXPECT_EQ(nothing.asJson(pretty), "{\n    \"data_layout\": []\n}");
  // NaN and -Infinity are not standard JSON literals, but the reader has to accept them and the
  // writer has to give them back unchanged, both as a default and inside properties.
  TestLayout one(R"({"data_layout":[{"name":"f","type":"DataPieceValue<float>","default":NaN,
      "properties":{"i":-Infinity,"j":0.5}}]})");
  EXPECT_EQ(one.asJson(pretty), "{\n    \"data_layout\": [\n        {\n            \"name\": \"f\",\n"
                                "            \"offset\": 0,\n            \"default\": NaN,\n"
                                "            \"properties\": {\n                \"i\": -Infinity,\n"
                                "                \"j\": 0.5\n            }\n        }\n    ]\n}");
}

// Each row is read from JSON and written back. Integers that are too large for a narrow type wrap,
// 300 - 256 = 44 for uint8_t, but a negative number is refused for that type. Integer types refuse
// 2.0 and "3", and 64-bit integers beyond the type's range are refused, not wrapped.
TEST(DataLayout, JsonElementRules) {
  const struct {
    const char* type;
    // In lists and maps an element of the wrong type is skipped alone and the rest is kept:
    // [1,2.0,"3",4] gives [1,4]. When a key is repeated, the last usable value wins. Properties
    // are converted to the piece's element type, so 1 becomes 1.0 on a float piece.
    const char* defaultJson;  // the "default" or "properties" member as read
    // A float is written as the double it widens to, so 0.1 becomes 0.10000000149011612, and 1e39
    // exceeds the float range and becomes Infinity. The [255,-1] row for char expects [-1,-1],
    // which relies on plain char being signed.
    const char* written;      // what the description writes back; "" for nothing
  } cases[] = {
      {"DataPieceValue<uint8_t>", R"("default":300)", R"("default":44)"},
      {"DataPieceValue<uint8_t>", R"("default":-1)", ""},
      {"DataPieceValue<uint8_t>", R"("default":255)", R"("default":255)"},
      {"DataPieceValue<int8_t>", R"("default":-129)", R"("default":127)"},
      {"DataPieceValue<char>", R"("default":300)", R"("default":44)"},
      {"DataPieceValue<int32_t>", R"("default":2.0)", ""},
      {"DataPieceValue<int32_t>", R"("default":"3")", ""},
      {"DataPieceValue<Bool>", R"("default":7)", R"("default":true)"},
      {"DataPieceValue<Bool>", R"("default":3000000000)", ""},
      {"DataPieceValue<Bool>", R"("default":1.0)", ""},
      {"DataPieceValue<uint64_t>", R"("default":18446744073709551615)", R"("default":18446744073709551615)"},
      {"DataPieceValue<int64_t>", R"("default":18446744073709551615)", ""},
      {"DataPieceValue<double>", R"("default":18446744073709551615)", ""},
      {"DataPieceValue<double>", R"("default":9223372036854775807)", R"("default":9223372036854776000.0)"},
      {"DataPieceValue<float>", R"("default":0.1)", R"("default":0.10000000149011612)"},
      {"DataPieceValue<float>", R"("default":1e39)", R"("default":Infinity)"},
      {"DataPieceValue<double>", R"("default":1e39)", R"("default":1e39)"},
      {"DataPieceValue<double>", R"("default":NaN)", R"("default":NaN)"},
      {"DataPieceValue<double>", R"("default":-Infinity)", R"("default":-Infinity)"},
      {"DataPieceValue<float>", R"("default":"x","properties":{"p":1})", R"("properties":{"p":1.0})"},
      {"DataPieceValue<int16_t>", R"("properties":{"a":1,"b":"x","a":2})", R"("properties":{"a":2})"},
      {"DataPieceVector<int32_t>", R"("default":[1,2.0,"3",4])", R"("default":[1,4])"},
      {"DataPieceVector<int32_t>", R"("default":5)", ""},
      {"DataPieceVector<int32_t>", R"("default":[])", ""},
      {"DataPieceStringMap<int32_t>", R"("default":{"b":1,"ab":3,"a":2})", R"("default":{"a":2,"ab":3,"b":1})"},
      {"DataPieceStringMap<int32_t>", R"("default":[1])", ""},
      {"DataPieceVector<char>", R"("default":[255,-1])", R"("default":[-1,-1])"},
      {"DataPieceVector<string>", R"("default":["a",1,"b"])", R"("default":["a","b"])"},
      {"DataPieceStringMap<string>", R"("default":{"k":"1","n":2,"k":"2"})", R"("default":{"k":"2"})"},
  };
  // With name, type and index switched off, only the member under test is left in the text.
  // writeIndex also governs the offset of fixed pieces, so those rows show none either.
  JsonFormatProfileSpec defaultsOnly;
  defaultsOnly.writeName = false;
  defaultsOnly.writeType = false;
  defaultsOnly.writeIndex = false;
  for (const auto& c : cases) {
    TestLayout layout(std::string(R"({"data_layout":[{"name":"p","type":")") + c.type + "\"," + c.defaultJson +
                      "}]}");
    // A refused or empty default leaves the piece as an empty object; the piece itself remains in
    // the list.
    const std::string written = c.written[0] != 0 ? std::string("{") + c.written + "}" : "{}";
    EXPECT_EQ(layout.asJson(defaultsOnly), "{\"data_layout\":[" + written + "]}") << c.type << " " << c.defaultJson;
  }
  // The written form reads back as the same element.
  TestLayout f(R"({"data_layout":[{"name":"p","type":"DataPieceValue<float>","default":0.10000000149011612}]})");
  float value = 0;
  EXPECT_TRUE(f.as<DataPieceValue<float>>(0).getDefault(value));
  // The comparison can be exact, because the written digits are those of the double that 0.1f
  // widens to, and narrowing that double gives the same float again.
  EXPECT_EQ(value, 0.1f);
}

// Floating-point defaults are compared with a tolerance relative to their size: 10000 and 10001
// are the same, 1 and 1.0002 are not. Near zero there is no absolute allowance, so 0 and 1e-300
// differ. NaN and Infinity do not match themselves. Tags, properties and the required flag also
// take part.
TEST(DataLayout, PieceComparisons) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"("type":"DataPieceValue<float>","default":1.0)", R"("type":"DataPieceValue<float>","default":1.00001)", true},
      {R"("type":"DataPieceValue<float>","default":1.0)", R"("type":"DataPieceValue<float>","default":1.001)", false},
      {R"("type":"DataPieceValue<float>","default":1.0)", R"("type":"DataPieceValue<float>")", false},
      {R"("type":"DataPieceValue<double>","default":10000)", R"("type":"DataPieceValue<double>","default":10001)",
       true},
      {R"("type":"DataPieceValue<double>","default":1)", R"("type":"DataPieceValue<double>","default":1.0002)", false},
      {R"("type":"DataPieceValue<double>","default":0)", R"("type":"DataPieceValue<double>","default":1e-300)", false},
      {R"("type":"DataPieceValue<double>","default":NaN)", R"("type":"DataPieceValue<double>","default":NaN)", false},
      {R"("type":"DataPieceValue<double>","default":Infinity)", R"("type":"DataPieceValue<double>","default":Infinity)",
       false},
      {R"("type":"DataPieceValue<double>","default":Infinity)", R"("type":"DataPieceValue<double>","default":5)", true},
      {R"("type":"DataPieceValue<double>","default":0)", R"("type":"DataPieceValue<double>","default":-0.0)", true},
      {R"("type":"DataPieceValue<int32_t>","properties":{"a":1})",
       R"("type":"DataPieceValue<int32_t>","properties":{"a":1,"b":2})", false},
      {R"("type":"DataPieceValue<int32_t>","tags":{"t":"1"})", R"("type":"DataPieceValue<int32_t>","tags":{"t":"2"})",
       false},
      {R"("type":"DataPieceValue<int32_t>","required":true)", R"("type":"DataPieceValue<int32_t>")", false},
      {R"("type":"DataPieceArray<float>","size":2,"default":[1])", R"("type":"DataPieceArray<float>","size":2,"default":[1,1])",
       false},
      {R"("type":"DataPieceString","default":"a")", R"("type":"DataPieceString","default":"b")", false},
      {R"("type":"DataPieceStringMap<uint8_t>","default":{"a":1})",
       R"("type":"DataPieceStringMap<uint8_t>","default":{"a":1})", true},
      {R"("type":"DataPieceVector<string>","default":["a"])", R"("type":"DataPieceVector<string>","default":["a"])",
       true},
  };
  for (const auto& c : cases) {
    TestLayout a(std::string(R"({"data_layout":[{"name":"p",)") + c.a + "}]}");
    TestLayout b(std::string(R"({"data_layout":[{"name":"p",)") + c.b + "}]}");
    EXPECT_EQ(a.piece(0).isSame(&b.piece(0)), c.same) << c.a << " vs " << c.b;
    // The reverse call catches a one-sided comparison: the properties {"a":1} are all found in
    // {"a":1,"b":2}, but not the other way round.
    EXPECT_EQ(b.piece(0).isSame(&a.piece(0)), c.same) << c.b << " vs " << c.a;
  }
}

TEST(DataLayout, ClonesJoinTheLayoutBeingDeclared) {
  TestLayout source(R"({"data_layout":[
      {"name":"v","type":"DataPieceValue<float>","default":2,"properties":{"p":1},"tags":{"t":"x"},"required":true},
      {"name":"a","type":"DataPieceArray<uint16_t>","size":3,"default":[1]},
      {"name":"w","type":"DataPieceVector<double>","default":[0.5]},
      {"name":"m","type":"DataPieceStringMap<Bool>","default":{"k":true}},
      {"name":"s","type":"DataPieceString","default":"d"},
      {"name":"sv","type":"DataPieceVector<string>","default":["x"]},
      {"name":"sm","type":"DataPieceStringMap<string>","default":{"k":"v"}}]})");
  source.as<DataPieceVector<double>>(2).stage({1, 2});
  // This layout stays open for declarations until endLayout(). The source has already finished its
  // own declaration, so the clones below have one open layout to join.
  ManualDataLayout copy;
  std::vector<DataPiece*> clones;
  for (size_t i = 0; i < 7; ++i) {
    // clone() builds a new piece, which joins the layout open at that moment, here copy. add()
    // takes over the ownership and returns a plain pointer, so the pointers in clones must not be
    // used after copy is gone.
    clones.push_back(copy.add(source.piece(i).clone()));
    // Offsets are assigned by endLayout(), so until then a piece reports kNotFound.
    EXPECT_EQ(clones.back()->getOffset(), DataLayout::kNotFound);
    EXPECT_EQ(&clones.back()->getDataLayout(), &copy);
  }
  copy.endLayout();
  EXPECT_EQ(copy.getFixedPieces().size(), 2u);
  EXPECT_EQ(copy.getVariablePieces().size(), 5u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(clones[i]->isSame(&source.piece(i))) << i;
  }
  // A clone takes over the description, meaning default, properties, tags and the required flag,
  // but not staged data: the {1, 2} staged in the source must not appear here.
  EXPECT_TRUE(static_cast<DataPieceVector<double>*>(clones[2])->getStagedValues().empty());
}

// stageFrom() and stageCurrentValue() return true when a value was read and false when a default
// was staged instead. Either way something is staged, so false does not mean that nothing
// happened.
TEST(DataLayout, StagingCopiesReadValuesOrDefaults) {
  TestLayout file(R"({"data_layout":[{"name":"w","type":"DataPieceVector<int16_t>","default":[9]},
      {"name":"m","type":"DataPieceStringMap<float>","default":{"d":1}},
      {"name":"s","type":"DataPieceString","default":"d"}]})");
  file.as<DataPieceVector<int16_t>>(0).stage({1, 2, 3});
  file.as<DataPieceString>(2).stage("text");
  readPayload(file, writePayload(file));
  // These pieces have no defaults of their own, so whatever gets staged in them can only have come
  // from the file layout.
  TestLayout copy(R"({"data_layout":[{"name":"w","type":"DataPieceVector<int16_t>"},
      {"name":"m","type":"DataPieceStringMap<float>"},{"name":"s","type":"DataPieceString"}]})");
  EXPECT_TRUE(copy.piece(0).stageFrom(&file.piece(0)));
  // Unlike a string of size 0, a map of size 0 counts as unavailable, so the default {"d": 1} is
  // taken.
  EXPECT_FALSE(copy.piece(1).stageFrom(&file.piece(1)));  // empty map: the other's default
  EXPECT_TRUE(copy.piece(2).stageFrom(&file.piece(2)));
  EXPECT_EQ(copy.as<DataPieceVector<int16_t>>(0).getStagedValues(), (std::vector<int16_t>{1, 2, 3}));
  EXPECT_EQ(copy.as<DataPieceStringMap<float>>(1).getStagedValues(), (std::map<std::string, float>{{"d", 1}}));
  EXPECT_EQ(copy.as<DataPieceString>(2).getStagedValue(), "text");

  // Staging an unavailable field stages its defaults, which the next record stores.
  TestLayout empty(R"({"data_layout":[]})");
  // Mapping onto an empty layout makes the vector unavailable, although the file's own buffers
  // still hold {1, 2, 3} from the earlier read.
  file.mapLayout(empty);
  EXPECT_FALSE(file.piece(0).stageCurrentValue());
  EXPECT_EQ(file.as<DataPieceVector<int16_t>>(0).getStagedValues(), (std::vector<int16_t>{9}));
  // A new layout pass drops the mapping so the file can be written with its own index again.
  // Staged values survive the pass.
  file.initLayout();
  const Bytes payload = writePayload(file);
  // Three index entries take 24 bytes, the single int16_t 9 takes 2, and "text", still staged from
  // before, takes 4. Nothing was staged for the map in this layout, so it adds no bytes.
  ASSERT_EQ(payload.size(), 24u + 2u + 4u);
  EXPECT_EQ(Bytes(payload.begin() + 24, payload.begin() + 26), (Bytes{9, 0}));
}

// A layout holds a lock from the start of its declaration until its end member. If a member
// constructor throws in between, the end member is never built, so unwinding the members and base
// built so far has to release the lock.
TEST(DataLayout, ThrowingDeclarationGivesTheLockBack) {
  struct Thrower {
    Thrower() { throw std::runtime_error("declaration failed"); }
  };
  // The order of members matters: the throw must come after a piece has joined and before the end
  // member is constructed, while the declaration is still open.
  struct Failing : AutoDataLayout {
    DataPieceValue<int32_t> a{"a"};
    Thrower thrower;
    AutoDataLayoutEnd end;
  };
  EXPECT_THROW(Failing{}, std::runtime_error);
  // The next declaration, on another thread, gets the lock.
  auto next = std::async(std::launch::async, [] {
    struct Next : AutoDataLayout {
      DataPieceValue<int32_t> b{"b"};
      AutoDataLayoutEnd end;
    } layout;
    return layout.getFixedDataSizeNeeded();
  });
  // The wait is bounded so that a lock still held is reported with a message, rather than the test
  // sitting silently in get().
  ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "layouter lock still held";
  EXPECT_EQ(next.get(), 4u);
}

// A piece destroyed before endLayout() must remove itself from the open layout, which would
// otherwise keep a pointer to a dead object. One fixed and one variable temporary are tried,
// before and after the piece that stays.
TEST(DataLayout, PieceGoneDuringItsDeclarationLeavesTheLayout) {
  ManualDataLayout layout;
  { DataPieceValue<int32_t> temporary("temporary"); }
  layout.add(std::make_unique<DataPieceString>("kept"));
  { DataPieceVector<std::string> temporary("temporary"); }
  layout.endLayout();
  EXPECT_TRUE(layout.getFixedPieces().empty());
  ASSERT_EQ(layout.getVariablePieces().size(), 1u);
  EXPECT_EQ(layout.getVariablePieces()[0]->getLabel(), "kept");
  // Only the index entry of the kept string remains. Had the temporary int32_t stayed, the size
  // would be at least 12.
  EXPECT_EQ(layout.getFixedDataSizeNeeded(), 8u);
}

// Pieces find their layout through shared state, not through a constructor argument, so two
// declarations running at once could collect each other's pieces. Four threads declare the same
// layout 200 times each and check that every one has exactly its own three pieces.
TEST(DataLayout, DeclarationsOnThreadsAreSerialised) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 200; ++i) {
        struct L : AutoDataLayout {
          DataPieceValue<int32_t> a{"a"};
          DataPieceString s{"s"};
          DataPieceValue<double> b{"b"};
          AutoDataLayoutEnd end;
        } layout;
        // The double has to sit at byte 4, right behind its own int32_t. A foreign fixed piece in
        // between would move it.
        if (layout.getFixedPieces().size() != 2 || layout.getVariablePieces().size() != 1 ||
            layout.b.getOffset() != 4) {
          wrong++;
        }
      }
    });
  }
  // The threads hold a reference to the counter, so they must be joined before it is read and
  // before it goes out of scope.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

using DataLayoutDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so these tests start
// before the ones above create threads. Keep the suffix when renaming.
TEST(DataLayoutDeathTest, PieceOutsideADeclaration) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a bare fork, which matters in a program that also uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No layout is being declared here, so the piece has nothing to join and its constructor must
  // end the process. The pattern leaves the line number open and is matched against the child's
  // error output.
  EXPECT_DEATH({ DataPieceValue<int32_t> orphan("orphan"); },
               "ktq/DataLayout:[0-9]+ Check '\\(currentLayout_\\) != nullptr' failed: ");
}

TEST(DataLayoutDeathTest, PieceWritingFewerBytesThanAnnounced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inherited size announcement is left alone and only the writing is cut short, so the two
  // disagree by one byte.
  struct ShortWriter : DataPieceVector<uint8_t> {
    using DataPieceVector<uint8_t>::DataPieceVector;
    // Passing size - 1 makes the base class believe it has less room: of the 3 announced bytes it
    // writes 2, and that count is returned to the caller.
    size_t collectVariableData(int8_t* data, size_t size) override {
      return DataPieceVector<uint8_t>::collectVariableData(data, size - 1);
    }
  };
  // The collected count has to equal the announced one, because the index entry is built from the
  // announced size and a shorter write would leave it describing bytes that were never filled. The
  // message names the field by label and element type.
  EXPECT_DEATH(
      {
        struct L : AutoDataLayout {
          ShortWriter bad{"bad"};
          AutoDataLayoutEnd end;
        } layout;
        layout.bad.stage({1, 2, 3});
        writePayload(layout);
      },
      "ktq/DataLayout:[0-9]+ Fatal error: Failed to collect DataLayout field bad/uint8_t, 2 bytes written, 3 "
      "expected");
}
