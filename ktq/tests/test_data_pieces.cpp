// Data pieces: stored bytes of vectors and maps, decoding of hand-made
// variable data, and the text dumps.
#include <gtest/gtest.h>

#include <sstream>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "ktq_test_util.h"
#include "layout_test_util.h"

using namespace ktq;
using ktq_test::LogCapture;
using ktq_test::readPayload;
using ktq_test::TestLayout;
using ktq_test::writePayload;
using Bytes = std::vector<uint8_t>;

namespace {

// Gives a layout of one variable-size piece the index entry {0, size} and `data` as variable data.
void setVarEntry(DataLayout& layout, const Bytes& data, uint32_t size) {
  const size_t fixed = layout.getFixedDataSizeNeeded();
  std::vector<int8_t>& buffer = layout.getFixedData();
  buffer.assign(fixed, 0);
  std::memcpy(buffer.data() + fixed - 4, &size, 4);
  layout.getVarData().assign(data.begin(), data.end());
}

template <typename P>
std::string printed(const P& piece, bool compact, const std::string& indent = "") {
  std::ostringstream out;
  if (compact) {
    piece.printCompact(out, indent);
  } else {
    piece.print(out, indent);
  }
  return out.str();
}

}  // namespace

TEST(DataPieces, StringMapBytes) {
  TestLayout layout(R"({"data_layout":[{"name":"m","type":"DataPieceStringMap<int32_t>"},
                                       {"name":"z","type":"DataPieceStringMap<uint8_t>"}]})");
  auto& m = layout.as<DataPieceStringMap<int32_t>>(0);
  auto& z = layout.as<DataPieceStringMap<uint8_t>>(1);
  m.stage({{"b", 2}, {"a", 1}});
  z.stage({{"", 5}});
  EXPECT_EQ(m.getVariableSize(), 18u);
  const Bytes payload = writePayload(layout);
  const Bytes expected = {1, 0, 0, 0, 'a', 1, 0, 0, 0, 1, 0, 0, 0, 'b', 2, 0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(Bytes(payload.begin() + 16, payload.end()), expected);
  readPayload(layout, payload);
  std::map<std::string, int32_t> values;
  EXPECT_TRUE(m.get(values));
  EXPECT_EQ(values, (std::map<std::string, int32_t>{{"a", 1}, {"b", 2}}));
  std::map<std::string, uint8_t> zero;
  EXPECT_TRUE(z.get(zero));
  EXPECT_EQ(zero, (std::map<std::string, uint8_t>{{"", 5}}));
}

TEST(DataPieces, DecodingHandMadeVariableData) {
  const Bytes k1 = {1, 0, 0, 0, 'k'};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Bytes d1 = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};  // 1.0
  const Bytes d2 = {0, 0, 0, 0, 0, 0, 0, 0x40};     // 2.0
  const Bytes twoEntries = cat({k1, d1, {1, 0, 0, 0, 'z'}, d2});
  const struct {
    const char* name;
    Bytes data;
    uint32_t size;
    bool available;
    bool read;
    std::map<std::string, double> values;
  } cases[] = {
      {"whole block", twoEntries, static_cast<uint32_t>(twoEntries.size()), true, true, {{"k", 1.0}, {"z", 2.0}}},
      {"last value one byte short", twoEntries, static_cast<uint32_t>(twoEntries.size() - 1), true, false, {{"d", 9}}},
      {"same key twice", cat({k1, d1, k1, d2}), 26, true, true, {{"k", 2.0}}},
      {"ends inside a key length", cat({k1, d1, {1, 0}}), 15, true, false, {{"d", 9}}},
      {"empty block", twoEntries, 0, true, false, {{"d", 9}}},
      {"one byte past the variable data", cat({k1, d1}), 14, false, false, {{"d", 9}}},
      {"ends exactly at the variable data", cat({k1, d1}), 13, true, true, {{"k", 1.0}}},
  };
  for (const auto& c : cases) {
    TestLayout layout(R"({"data_layout":[{"name":"m","type":"DataPieceStringMap<double>","default":{"d":9}}]})");
    setVarEntry(layout, c.data, c.size);
    auto& m = layout.as<DataPieceStringMap<double>>(0);
    std::map<std::string, double> values = {{"stale", 0}};
    EXPECT_EQ(m.isAvailable(), c.available) << c.name;
    EXPECT_EQ(m.get(values), c.read) << c.name;
    EXPECT_EQ(values, c.values) << c.name;
  }

  const struct {
    const char* name;
    uint32_t size;
    bool available;
    std::vector<float> values;
  } vectors[] = {{"10 bytes hold two floats", 10, true, {1.0f, 2.0f}},
                 {"size 0 is available but reads the default", 0, true, {7.0f}},
                 {"ends exactly at the end", 12, true, {1.0f, 2.0f, 3.0f}},
                 {"one byte past the end", 13, false, {7.0f}}};
  const Bytes floats = {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40};
  for (const auto& c : vectors) {
    TestLayout layout(R"({"data_layout":[{"name":"v","type":"DataPieceVector<float>","default":[7]}]})");
    setVarEntry(layout, floats, c.size);
    auto& v = layout.as<DataPieceVector<float>>(0);
    std::vector<float> values;
    EXPECT_EQ(v.isAvailable(), c.available) << c.name;
    EXPECT_EQ(v.get(values), c.available && c.size >= 4) << c.name;
    EXPECT_EQ(values, c.values) << c.name;
  }
}

TEST(DataPieces, StringVectorDecoding) {
  const struct {
    const char* name;
    Bytes data;
    bool read;
    std::vector<std::string> values;
    const char* warning;
  } cases[] = {
      {"zero strings", {0, 0, 0, 0}, true, {}, nullptr},
      {"two empty strings, 2 trailing bytes ignored", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9}, true, {"", ""},
       nullptr},
      {"count 5 in 20 bytes", Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {"d"},
       "The size of the DataPieceVector<string> piece 'v' must be bogus: 5 entries declared, which requires 24 bytes "
       "at least, but we have only 20 bytes..."},
      {"count 2^32-1", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, false, {"d"}, "4294967295 entries declared, which requires "
                                                                    "17179869184 bytes"},
      {"string runs past the entry", {1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b'}, false, {"d"}, nullptr},
      {"three bytes", {1, 0, 0}, false, {"d"}, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    TestLayout layout(R"({"data_layout":[{"name":"v","type":"DataPieceVector<string>","default":["d"]}]})");
    setVarEntry(layout, c.data, static_cast<uint32_t>(c.data.size()));
    std::vector<std::string> values = {"stale", "stale", "stale"};
    EXPECT_EQ(layout.as<DataPieceVector<std::string>>(0).get(values), c.read) << c.name;
    EXPECT_EQ(values, c.values) << c.name;
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.contains(c.warning)) << c.name;
    }
  }
}

TEST(DataPieces, StringFieldsRoundTrip) {
  struct L : AutoDataLayout {
    DataPieceString empty{"empty"};
    DataPieceString text{"text"};
    DataPieceVector<std::string> none{"none"};
    DataPieceStringMap<std::string> map{"map"};
    DataPieceStringMap<std::string> noMap{"noMap"};
    AutoDataLayoutEnd end;
  } layout;
  layout.text.stage("t");
  layout.map.stage({{"k", "v"}, {"", ""}});
  layout.noMap.setDefault({{"d", "e"}});
  const Bytes payload = writePayload(layout);
  // "t"; the empty vector as its count; the map entries in key order.
  EXPECT_EQ(Bytes(payload.begin() + 40, payload.end()),
            (Bytes{'t', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'k', 1, 0, 0, 0, 'v'}));
  readPayload(layout, payload);
  std::string s = "stale";
  EXPECT_TRUE(layout.empty.get(s));
  EXPECT_EQ(s, "");
  std::vector<std::string> v = {"stale"};
  EXPECT_TRUE(layout.none.get(v));
  EXPECT_TRUE(v.empty());
  std::map<std::string, std::string> m;
  EXPECT_TRUE(layout.map.get(m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"", ""}, {"k", "v"}}));
  EXPECT_TRUE(layout.noMap.isAvailable());
  EXPECT_FALSE(layout.noMap.get(m));  // an empty map reads back as the default
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"d", "e"}}));

  // A record without the variable-size index: every string field reads its default.
  layout.empty.setDefault("dflt");
  layout.getVarData().clear();
  layout.getFixedData().clear();
  EXPECT_FALSE(layout.empty.isAvailable());
  EXPECT_FALSE(layout.empty.get(s));
  EXPECT_EQ(s, "dflt");
}

TEST(DataPieces, StringPrints) {
  const std::string s79(79, 'a');
  const std::string s80 = std::string(64, 'b') + std::string(16, 'e');
  struct L : AutoDataLayout {
    DataPieceString s{"s"};
    DataPieceVector<std::string> five{"five"};
    DataPieceVector<std::string> six{"six"};
    DataPieceStringMap<std::string> map{"map"};
    DataPieceVector<std::string> many{"many"};
    AutoDataLayoutEnd end;
  } layout;
  layout.s.stage("tab\there");
  layout.five.stage({"1", "2", "3", "4", "5"});
  layout.six.stage({"1", "2", "3", "4", "5", s80});
  layout.map.stage({{"k\x01", "v\n"}, {"long", s79}});
  layout.many.stage(std::vector<std::string>(401, "x"));
  layout.s.setRequired(true);
  readPayload(layout, writePayload(layout));
  EXPECT_EQ(printed(layout.s, false, "> "), "> s (string) @ index 0 required = \"tab\\there\"\n");
  EXPECT_EQ(printed(layout.s, true, "> "), "> s: \"tab\\there\"\n");
  EXPECT_EQ(printed(layout.five, false), "five (vector<string>) @ index: 1, count: 5\n  Values: \"1\" \"2\" \"3\" \"4\" \"5\"\n");
  const std::string truncated = std::string(64, 'b') + "  ***truncated***  " + std::string(16, 'e');
  EXPECT_EQ(printed(layout.six, true, "  "),
            "  six: \n      \"1\" \"2\" \"3\" \"4\" \"5\"\n      \"" + truncated + "\"\n");
  EXPECT_EQ(printed(layout.map, false),
            "map (stringMap<string>) @ index: 3, count: 2\n  Values:\n    \"k\x01\": v\\n\n    \"long\": " + s79 +
                "\n");
  EXPECT_EQ(printed(layout.map, true), "map, 2 values:\n    \"k\x01\": v\\n\n    \"long\": " + s79 + "\n");
  const std::string many = printed(layout.many, true);
  EXPECT_EQ(many.size() - many.rfind("\n    ...and 1 more values.\n"), 27u);
  size_t shown = 0;
  for (size_t p = many.find("\"x\""); p != std::string::npos; p = many.find("\"x\"", p + 1)) shown++;
  EXPECT_EQ(shown, 400u);

  // Unmapped: defaults, marked.
  TestLayout nothing(R"({"data_layout":[]})");
  layout.mapLayout(nothing);
  layout.s.setDefault("d");
  EXPECT_EQ(printed(layout.s, false), "s (string) @ <unavailable> required = \"d\" (default value)\n");
  EXPECT_EQ(printed(layout.s, true), "s: \"d\"<unavailable>\n");
  EXPECT_EQ(printed(layout.five, true), "five: <unavailable>\n");
  EXPECT_EQ(printed(layout.map, true), "map, 0 default values:\n");
}

TEST(DataPieces, ValuePrints) {
  TestLayout layout(R"({"data_layout":[
      {"name":"image_width","type":"DataPieceValue<uint32_t>","properties":{"max":4096}},
      {"name":"image_pixel_format","type":"DataPieceValue<uint32_t>"},
      {"name":"audio_format","type":"DataPieceValue<uint8_t>","properties":{"p":2}},
      {"name":"count","type":"DataPieceValue<int32_t>","default":7},
      {"name":"c","type":"DataPieceValue<char>"}]})");
  layout.as<DataPieceValue<uint32_t>>(0).set(1280);
  layout.as<DataPieceValue<uint32_t>>(1).set(22);
  layout.as<DataPieceValue<uint8_t>>(2).set(1);
  layout.as<DataPieceValue<char>>(4).set(static_cast<char>(0xFF));
  EXPECT_EQ(printed(layout.piece(0), false, "  "), "  image_width (uint32_t) @ 0+4 Value: 1280\n    max: 4096\n");
  EXPECT_EQ(printed(layout.piece(1), true), "image_pixel_format: yuv_420_nv12 (22)\n");
  EXPECT_EQ(printed(layout.piece(2), false), "audio_format (uint8_t) @ 8+1 Value: pcm (1)\n  p: 2\n");
  EXPECT_EQ(printed(layout.piece(4), true), "c: -1\n");

  layout.piece(0).setRequired(true);
  TestLayout nothing(R"({"data_layout":[]})");
  layout.mapLayout(nothing);
  EXPECT_EQ(printed(layout.piece(0), false), "image_width (uint32_t) @ <unavailable>+4 required\n  max: 4096\n");
  EXPECT_EQ(printed(layout.piece(3), true, "  "), "  count: 7 *\n");
  EXPECT_EQ(layout.as<DataPieceValue<int32_t>>(3).get(), 7);

  // Mapped at an offset whose element ends past the reading layout's fixed data.
  TestLayout shortFile(R"({"data_layout":[{"name":"count","type":"DataPieceValue<int32_t>"}]})");
  layout.mapLayout(shortFile);
  shortFile.getFixedData().resize(3);
  EXPECT_FALSE(layout.piece(3).isAvailable());
  EXPECT_EQ(printed(layout.piece(3), false), "count (int32_t) @ 0+4\n");
  EXPECT_EQ(printed(layout.piece(3), true), "count: 7\n");
}

TEST(DataPieces, NamedValues) {
  const struct {
    uint32_t value;
    const char* label;
    bool wide;
    const char* text;
  } cases[] = {
      {22, "image_pixel_format", true, "yuv_420_nv12 (22)"}, {23, "image_pixel_format", true, "undefined (23)"},
      {3, "image_pixel_format", true, "depth32f (3)"},       {22, "cam/image_pixel_format", true, "22"},
      {20, "audio_sample_format", false, "float64be (20)"},  {21, "audio_sample_format", false, "undefined (21)"},
      {2, "audio_format", false, "opus (2)"},                {2, "image_pixel_format", false, "2"},
      {2, "audio_format", true, "2"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    if (c.wide) {
      printValue(out, c.value, c.label);
    } else {
      printValue(out, static_cast<uint8_t>(c.value), c.label);
    }
    EXPECT_EQ(out.str(), c.text) << c.label << " " << c.value;
  }
}

TEST(DataPieces, CountPerLineAndTimeStamps) {
  EXPECT_EQ(getCountPerLine(Bool(true)), 48u);
  EXPECT_EQ(getCountPerLine(static_cast<char>(100)), 48u);
  EXPECT_EQ(getCountPerLine(static_cast<int8_t>(-100)), 48u);
  EXPECT_EQ(getCountPerLine(static_cast<uint8_t>(255)), 48u);
  EXPECT_EQ(getCountPerLine(static_cast<int16_t>(-32768)), 13u);
  EXPECT_EQ(getCountPerLine(static_cast<int32_t>(-2147483648)), 8u);
  EXPECT_EQ(getCountPerLine(static_cast<uint64_t>(18446744073709551615u)), 4u);
  EXPECT_EQ(getCountPerLine(1700000000.5), 6u);
  EXPECT_EQ(getCountPerLine(0.5), 24u);

  // The time-stamp form leaves precision 3 on the stream.
  std::ostringstream out;
  printElement(out, 1500000000.0);
  out << ' ';
  printElement(out, 3.14159);
  out << ' ';
  printElement(out, 2.5f);
  EXPECT_EQ(out.str(), "1500000000.000 3.14 2.5");
  std::ostringstream fixedFloat;
  printElement(fixedFloat, 1600000000.25);
  fixedFloat << ' ';
  printElement(fixedFloat, 0.5f);
  EXPECT_EQ(fixedFloat.str(), "1600000000.250 0.500");
}

TEST(DataPieces, ArrayAndVectorPrints) {
  TestLayout layout(R"({"data_layout":[
      {"name":"flag","type":"DataPieceValue<uint8_t>"},
      {"name":"none","type":"DataPieceArray<float>","size":0},
      {"name":"shorts","type":"DataPieceArray<int16_t>","size":14,"properties":{"p":-1}},
      {"name":"v","type":"DataPieceVector<uint8_t>"},
      {"name":"ints","type":"DataPieceVector<int32_t>"}]})");
  auto& v = layout.as<DataPieceVector<uint8_t>>(3);
  auto& ints = layout.as<DataPieceVector<int32_t>>(4);
  v.stage({200, 1});
  std::vector<int32_t> many(401, 5);
  ints.stage(many);
  std::vector<int16_t> shorts(14, 2);
  shorts[0] = -32768;
  std::memcpy(layout.getFixedData().data() + 1, shorts.data(), 28);
  readPayload(layout, writePayload(layout));

  EXPECT_EQ(printed(layout.piece(1), false), "none (float[0]) @ 1+0\n  Values:\n");
  EXPECT_EQ(printed(layout.piece(1), true), "none: \n");
  EXPECT_EQ(printed(layout.piece(2), false, " "),
            " shorts (int16_t[14]) @ 1+28\n   Values:\n     -32768 2 2 2 2 2 2 2 2 2 2 2 2\n     2\n   p: -1\n");
  EXPECT_EQ(printed(v, false), "v (vector<uint8_t>) @ index: 0, count: 2\n  Values: 200 1\n");
  EXPECT_EQ(printed(v, true), "v:  200 1\n");
  const std::string dump = printed(ints, true);
  EXPECT_EQ(dump.substr(0, 11), "ints: \n    ");
  EXPECT_EQ(dump.substr(dump.size() - 27), "\n    ...and 1 more values.\n");
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '5'), 400);
  const std::string full = printed(ints, false);
  EXPECT_EQ(std::count(full.begin(), full.end(), '5'), 401);

  JsonFormatProfileSpec values;
  values.writeValue = true;
  values.writeName = false;
  values.writeType = false;
  EXPECT_NE(layout.asJson(values).find("{\"offset\":1,\"size\":0}"), std::string::npos);

  // Unmapped: the array shows its defaults, marked, and an empty line.
  TestLayout defaults(R"({"data_layout":[{"name":"a","type":"DataPieceArray<double>","size":2,"default":[0.5,1,2]},
      {"name":"e","type":"DataPieceArray<int8_t>","size":1},
      {"name":"w","type":"DataPieceVector<int8_t>","default":[1]}]})");
  TestLayout nothing(R"({"data_layout":[]})");
  defaults.mapLayout(nothing);
  EXPECT_EQ(printed(defaults.piece(0), true), "a:  0.5 1 2 *\n\n");
  EXPECT_EQ(printed(defaults.piece(1), true), "e:  *\n\n");
  EXPECT_EQ(printed(defaults.piece(1), false), "e (int8_t[1]) @ <unavailable>+1\n");
  EXPECT_EQ(printed(defaults.piece(2), false), "w (vector<int8_t>) @ <unavailable>, count: 1\n  Values (default): 1\n");
  EXPECT_EQ(printed(defaults.piece(2), true), "w:  1<unavailable>\n");
}

TEST(DataPieces, MapPrints) {
  TestLayout layout(R"({"data_layout":[
      {"name":"audio_sample_format","type":"DataPieceStringMap<uint8_t>","default":{"x":5}},
      {"name":"m","type":"DataPieceStringMap<int32_t>"}]})");
  TestLayout nothing(R"({"data_layout":[]})");
  EXPECT_EQ(printed(layout.piece(0), false), "audio_sample_format (stringMap<uint8_t>) @ index: 0, count: 1\n"
                                             "  Values (default):\n    \"x\": int16le (5)\n");
  EXPECT_EQ(printed(layout.piece(0), true), "audio_sample_format, 1 default values:\n    \"x\": int16le (5)\n");
  layout.mapLayout(nothing);
  EXPECT_EQ(printed(layout.piece(1), false), "m (stringMap<int32_t>) @ <unavailable>, count: 0\n");
  EXPECT_EQ(printed(layout.piece(1), true), "m, 0 default values:\n");
  JsonFormatProfileSpec all;
  all.writeValue = true;
  EXPECT_EQ(layout.asJson(all), "{\"data_layout\":[{\"name\":\"audio_sample_format\",\"type\":"
                                "\"DataPieceStringMap<uint8_t>\",\"default\":{\"x\":5}},{\"name\":\"m\",\"type\":"
                                "\"DataPieceStringMap<int32_t>\"}]}");
}

TEST(DataPieces, EnumPiece) {
  struct L : AutoDataLayout {
    DataPieceEnum<PixelFormat, uint32_t> pixels{"image_pixel_format"};
    DataPieceEnum<AudioFormat, uint8_t> audio{"audio_format"};
    AutoDataLayoutEnd end;
  } layout;
  layout.pixels.set(PixelFormat::RGBA8);
  layout.audio.set(AudioFormat::OPUS);
  EXPECT_EQ(layout.pixels.get(), PixelFormat::RGBA8);
  EXPECT_EQ(layout.pixels.getElementTypeName(), "uint32_t");
  EXPECT_EQ(layout.getFixedDataSizeNeeded(), 5u);
  std::ostringstream out;
  layout.printLayoutCompact(out);
  EXPECT_EQ(out.str(), "image_pixel_format: rgba8 (6)\naudio_format: opus (2)\n");
  EXPECT_EQ(toString(AudioSampleFormat::UINT8MULAW), "uint8mulaw");
  EXPECT_EQ(toString(static_cast<PixelFormat>(200)), "undefined");
}
