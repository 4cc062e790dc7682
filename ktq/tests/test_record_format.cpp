// Record formats and content blocks: text forms, sizes, tag names and their
// storage in stream tags; the image conventions of stream layouts.
#include <gtest/gtest.h>

#include "ktq/DataLayout.h"
#include "ktq/DataLayoutConventions.h"
#include "ktq/DataPieces.h"
#include "ktq/RecordFormat.h"
#include "ktq_test_util.h"

using namespace ktq;
using ktq_test::LogCapture;

namespace {
constexpr size_t kUnknown = ContentBlock::kSizeUnknown;
}

// Equal text on both sides also fixes the order in which the parts are printed. The log has to be
// checked too, since pieces the parser can't use are reported there and not through a return
// value.
TEST(RecordFormat, TextRoundTrips) {
  for (const std::string text : {"image/raw/640x480/pixel=grey8", "audio/pcm/int16le/channels=2/rate=48000/samples=960",
                                 "data_layout/size=8+image/raw", "empty", "custom", "data_layout/size=24",
                                 "custom/size=12+audio/opus/channels=1/rate=48000+image/jpg/320x200",
                                 "image/video/1920x1080/pixel=yuv_420_nv12/stride=1920/stride_2=1920/codec=H264/"
                                 "codec_quality=80/keyframe_timestamp=1.500000000/keyframe_index=3",
                                 "audio/pcm/float32le/channels=2/stride=12"}) {
    LogCapture log;
    EXPECT_EQ(RecordFormat(text).asString(), text);
    EXPECT_TRUE(log.lines().empty()) << text;
  }
  EXPECT_EQ(RecordFormat().asString(), "empty");
  EXPECT_EQ((ContentBlock(ContentType::DATA_LAYOUT, 8) + ContentBlock(ImageFormat::RAW)).asString(),
            "data_layout/size=8+image/raw");

  RecordFormat empty("");
  ASSERT_EQ(empty.getBlocksCount(), 1u);
  EXPECT_EQ(empty.getContentBlock(0).getContentType(), ContentType::CUSTOM);
  EXPECT_EQ(empty.getContentBlock(0).getSize(), kUnknown);
  EXPECT_EQ(RecordFormat("empty").getContentBlock(0).getContentType(), ContentType::EMPTY);
  // A gap between two plus signs ends the list, so the `image/raw` after it is not counted. A plus
  // sign at the end adds no block either.
  EXPECT_EQ(RecordFormat("data_layout++image/raw").getBlocksCount(), 1u);
  EXPECT_EQ(RecordFormat("data_layout+").getBlocksCount(), 1u);
  // An index past the last block gives an empty block instead of an error, so callers may ask
  // without checking the count.
  EXPECT_EQ(RecordFormat("custom").getContentBlock(5).getContentType(), ContentType::EMPTY);
}

TEST(RecordFormat, ReportedPieces) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first piece after `image` is read as the format, so dimensions in that place are reported
  // as a bad format. A repeated spec is reported too: after `stride=4`, `stride=8` is no longer
  // accepted.
  const Case cases[] = {
      {"image/640x480/raw", "Could not parse image format '640x480' in 'image/640x480/raw'"},
      {"image/raw/wide", "Could not parse image spec 'wide' in 'image/raw/wide'"},
      {"image/raw/stride=4/stride=8", "Could not parse image spec 'stride=8' in 'image/raw/stride=4/stride=8'"},
      {"audio/mp3", "Could not parse audio format 'mp3' in 'audio/mp3'"},
      {"audio/pcm/volume=3", "Could not parse audio spec 'volume=3' in 'audio/pcm/volume=3'"},
      {"data_layout/size=8/extra", "Unknown content block specification 'extra'."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    RecordFormat format(c.text);
    // Exactly one report is wanted: none would hide the bad piece, and two would mean that it was
    // tried twice.
    EXPECT_EQ(log.count(c.message), 1u) << c.text;
  }
  LogCapture log;
  // A bad format does not change the block's type: it remains an image block with an undefined
  // format. The misplaced `640x480` was used up as a format, so the width stays 0.
  ContentBlock block("image/640x480/raw");
  EXPECT_EQ(block.getContentType(), ContentType::IMAGE);
  EXPECT_EQ(block.image().getImageFormat(), ImageFormat::UNDEFINED);
  EXPECT_EQ(block.image().getWidth(), 0u);
  // A second-plane stride read first leaves the first stride to its own piece.
  ContentBlock strides("image/raw/stride_2=8/stride=16");
  EXPECT_EQ(strides.image().getStride(), 16u);
  EXPECT_EQ(strides.image().getStride2(), 8u);
}

TEST(RecordFormat, VideoSpecs) {
  // The name holds the separators of the text form, the percent sign of its escapes, quotes, a
  // backslash, a space and a control byte. Each of them has to survive the trip through text.
  const std::string codec = "a+b/c%d e\"'\\\x01";
  const ContentBlock block(ImageContentBlockSpec(codec, 90, PixelFormat::RGB8, 4, 2), 100);
  const std::string text = block.asString();
  // An unescaped plus sign would split the block in two when the text is read back, so neither it
  // nor a space may appear in the output.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('+'), std::string::npos);
  const ContentBlock back(text);
  EXPECT_EQ(back.image().getCodecName(), codec);
  EXPECT_EQ(back.image().getCodecQuality(), 90);
  EXPECT_EQ(back.getSize(), 100u);
  EXPECT_EQ(back.asString(), text);

  // Only a percent sign with two hex digits is decoded. `%zz` has none and `%4` is cut short, so
  // both stay as typed, while `%41` becomes `A` and `%2f` becomes `/`.
  EXPECT_EQ(ContentBlock("image/video/codec=a%zz%4").image().getCodecName(), "a%zz%4");
  EXPECT_EQ(ContentBlock("image/video/codec=%41%2f").image().getCodecName(), "A/");
  // 101 is above the accepted range and reads back as 255. 300 does not fit in eight bits: 300 -
  // 256 = 44, which is in range and is kept.
  EXPECT_EQ(ContentBlock("image/video/codec_quality=101").image().getCodecQuality(), 255);
  EXPECT_EQ(ContentBlock("image/video/codec_quality=300").image().getCodecQuality(), 44);

  // This constructor takes an existing video block and adds the key frame's timestamp and index to
  // it.
  const ContentBlock keyFrame(block, 12.25, 7);
  EXPECT_EQ(keyFrame.image().getKeyFrameTimestamp(), 12.25);
  EXPECT_EQ(keyFrame.image().getKeyFrameIndex(), 7u);
  // 12.25 has an exact binary form and few decimals, so it can be compared for equality after a
  // trip through text.
  EXPECT_EQ(ContentBlock(keyFrame.asString()).image().getKeyFrameTimestamp(), 12.25);
  // Formats other than raw and video keep only their format and dimensions.
  EXPECT_EQ(ContentBlock("image/png/8x8/pixel=rgb8/stride=99").asString(), "image/png/8x8");
}

TEST(RecordFormat, BlockSizes) {
  struct Case {
    const char* text;
    size_t size;
  };
  // For 5x3 in the 4:2:0 formats the first plane takes 5 * 3 = 15 bytes. Chroma is rounded up to 3
  // columns and 2 rows with two values each, 12 bytes, which makes 27. For 5x2 yuy2 a row is
  // rounded up to 6 pixels of 2 bytes, so 12 * 2 = 24. A given stride replaces the computed one:
  // 2000 * 480 = 960000. PCM audio gives 2 channels * 2 bytes * 960 samples = 3840. An explicit
  // size wins over the computed one, except for an empty block, which is always 0.
  const Case cases[] = {
      {"image/raw/5x3/pixel=yuv_420_nv12", 27},
      {"image/raw/5x3/pixel=yuv_420_nv21", 27},
      {"image/raw/5x3/pixel=yuv_i420_split", 27},
      {"image/raw/640x480/pixel=grey8", 307200},
      {"image/raw/5x2/pixel=yuy2", 24},
      {"image/raw/640x480/pixel=rgb8/stride=2000", 960000},
      {"image/raw/640x480", kUnknown},
      {"image/jpg/640x480", kUnknown},
      {"image/size=10/raw/640x480/pixel=grey8", 10},
      {"audio/pcm/int16le/channels=2/samples=960", 3840},
      {"audio/pcm/int16le/channels=2", kUnknown},
      {"audio/opus/int16le/channels=2/samples=960", kUnknown},
      {"audio/size=50/opus", 50},
      {"empty/size=40", 0},
      {"custom", kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentBlock(c.text).getBlockSize(), c.size) << c.text;
  }
  // yuy2 stores pixels in pairs, so a width of 5 counts as 6, and 6 * 2 = 12 bytes.
  EXPECT_EQ(ContentBlock("image/raw/5x3/pixel=yuy2").image().getDefaultStride(), 12u);

  const RecordFormat format("custom+custom/size=10+custom/size=20");
  // One block of unknown size gets what the others leave: 100 - 10 - 20 = 70. With 25 bytes in
  // all, the known 30 don't fit, and the size stays unknown.
  EXPECT_EQ(format.getBlockSize(0, 100), 70u);
  EXPECT_EQ(format.getBlockSize(0, 25), kUnknown);
  // A block with its own size gives that size, provided it fits in what remains: 10 fits in 100,
  // but block 2 needs 20 and has 15.
  EXPECT_EQ(format.getBlockSize(1, 100), 10u);
  EXPECT_EQ(format.getBlockSize(2, 15), kUnknown);
  // With two blocks of unknown size there is no way to tell how the 100 bytes are shared, so
  // neither gets a size.
  EXPECT_EQ(RecordFormat("custom+custom").getBlockSize(0, 100), kUnknown);
  // Empty blocks are still part of the format, but they don't count as used.
  EXPECT_EQ(RecordFormat("data_layout+empty+empty").getUsedBlocksCount(), 1u);
  EXPECT_EQ(RecordFormat("empty+empty").getUsedBlocksCount(), 0u);

  LogCapture log;
  // A row of 8 rgb8 pixels needs 8 * 3 = 24 bytes, so a stride of 20 is refused and the log names
  // the minimum.
  EXPECT_FALSE(ContentBlock("image/raw/8x2/pixel=rgb8/stride=20").image().sanityCheckStrides());
  EXPECT_EQ(log.count("Invalid stride for raw/8x2/pixel=rgb8/stride=20. Minimum stride: 24."), 1u);
  // nv12 interleaves both chroma values in its second plane: a width of 5 gives 3 pairs, or 6
  // bytes. The split format below has a plane for each, so 3 bytes are enough there.
  EXPECT_FALSE(ContentBlock("image/raw/5x2/pixel=yuv_420_nv12/stride_2=5").image().sanityCheckStrides());
  EXPECT_EQ(log.count("Minimum stride2: 6."), 1u);
  EXPECT_TRUE(ContentBlock("image/raw/5x2/pixel=yuv_i420_split/stride_2=3").image().sanityCheckStrides());
}

TEST(RecordFormat, AudioStrideText) {
  struct Case {
    uint8_t stride;
    const char* text;
  };
  // Two int16 channels take 2 * 2 = 4 bytes per sample frame. A stride of 4 is therefore the
  // natural one and is left out of the text, 0 stands for the natural one as well, and only 6 has
  // to be written.
  const Case cases[] = {
      {4, "audio/pcm/int16le/channels=2"},
      {6, "audio/pcm/int16le/channels=2/stride=6"},
      {0, "audio/pcm/int16le/channels=2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentBlock(AudioFormat::PCM, AudioSampleFormat::INT16LE, 2, c.stride).asString(), c.text);
  }
  LogCapture log;
  // Bad arguments are logged and the block is constructed all the same. One channel can't hold a
  // stereo pair, since 1 < 1 * 2, which sets off the second message.
  ContentBlock bad(AudioFormat::UNDEFINED, AudioSampleFormat::INT16LE, 1, 0, 0, 0, 1);
  EXPECT_TRUE(log.contains("Verify 'audioFormat != AudioFormat::UNDEFINED' failed"));
  EXPECT_TRUE(log.contains("Verify 'channelCount >= stereoPairCount * 2' failed"));
  // Asking a block for the wrong kind of content logs the failed check and then carries on, so the
  // caller gets no other sign of it.
  ContentBlock(ContentType::CUSTOM).image();
  EXPECT_TRUE(log.contains("Verify 'contentType_ == ContentType::IMAGE' failed"));
}

TEST(RecordFormat, TagNames) {
  EXPECT_EQ(RecordFormat::getRecordFormatTagName(RecordType::Data, 1), "RF:Data:1");
  EXPECT_EQ(RecordFormat::getDataLayoutTagName(RecordType::Configuration, 1, 0), "DL:Configuration:1:0");
  struct Case {
    const char* name;
    bool parsed;
    RecordType type;
    uint32_t version;
    const char* logged;  // nullptr: nothing
  };
  // The outputs may be written even when parsing fails: `RF:Data` sets the type before the missing
  // version is noticed, and `RF:Data:1x` is refused for what follows the number. 4294967295 is the
  // largest version that 32 bits can hold, and `-1` is refused instead of wrapping around to it.
  const Case cases[] = {
      {"RF:Data:1", true, RecordType::Data, 1, nullptr},
      {"RF:State:4294967295", true, RecordType::State, 4294967295u, nullptr},
      {"RF:Configuration:7", true, RecordType::Configuration, 7, nullptr},
      {"RF:Tags:1", false, RecordType::Undefined, 0, nullptr},
      {"RF:Data", false, RecordType::Data, 0, nullptr},
      {"RF:Data:1x", false, RecordType::Data, 1, nullptr},
      {"DL:Data:1:0", false, RecordType::Undefined, 0, nullptr},
      {"RF:Data:", false, RecordType::Data, 0, "Failed to parse ''."},
      {"RF:Data:-1", false, RecordType::Data, 0, "Failed to parse '-1'."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // No case expects `Tags`, so a parser that left `type` untouched would fail the comparison
    // below.
    RecordType type = RecordType::Tags;
    uint32_t version = 0;
    EXPECT_EQ(RecordFormat::parseRecordFormatTagName(c.name, type, version), c.parsed) << c.name;
    if (c.type != RecordType::Undefined || !c.parsed) {
      // A name with another prefix is checked for its result and its log only, not for what it
      // leaves in `type`.
      if (std::string(c.name).rfind("RF:", 0) == 0) {
        EXPECT_EQ(type, c.type) << c.name;
      }
    }
    // After a failed parse the version is left unchecked, so callers shouldn't use it then.
    if (c.parsed) {
      EXPECT_EQ(version, c.version) << c.name;
    }
    if (c.logged != nullptr) {
      EXPECT_EQ(log.count(c.logged), 1u) << c.name;
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.name;
    }
  }
}

TEST(RecordFormat, FormatsInTags) {
  // One uint32 field makes a layout of fixed size, 4 bytes, which goes into the block. A string
  // field has no fixed length, so the size of the second layout's block is unknown.
  ManualDataLayout layout(R"({"data_layout":[{"name":"x","type":"DataPieceValue<uint32_t>"}]})");
  EXPECT_EQ(layout.getContentBlock().asString(), "data_layout/size=4");
  ManualDataLayout variable(R"({"data_layout":[{"name":"s","type":"DataPieceString"}]})");
  EXPECT_EQ(variable.getContentBlock().getSize(), kUnknown);

  std::map<std::string, std::string> tags;
  {
    LogCapture log;
    // The layouts in the list belong to the blocks by position: entry 0 defines block 0, and so
    // on. A block that isn't a data layout gets `nullptr` or no entry.
    EXPECT_TRUE(RecordFormat::addRecordFormat(tags, RecordType::Configuration, 1, layout.getContentBlock(), {&layout}));
    EXPECT_TRUE(log.lines().empty());
  }
  {
    LogCapture log;
    const RecordFormat format = layout.getContentBlock() + ContentBlock(ContentType::DATA_LAYOUT);
    // False means that a definition is missing, not that nothing was stored: the format and the
    // definition of block 0 are in `tags` afterwards, as the checks below show.
    EXPECT_FALSE(RecordFormat::addRecordFormat(tags, RecordType::Data, 2, format, {&layout}));
    EXPECT_EQ(log.count("Missing DataLayout definition for Type:Data, FormatVersion:2, Block #1"), 1u);
  }
  {
    LogCapture log;
    const RecordFormat format = ContentBlock(ContentType::CUSTOM) + ContentBlock(ContentType::EMPTY);
    // Here the list gives a layout for block 1, which is an empty block. The mismatch is reported,
    // yet the `DL:State:3:1` tag is written all the same.
    EXPECT_FALSE(RecordFormat::addRecordFormat(tags, RecordType::State, 3, format, {nullptr, &layout}));
    EXPECT_EQ(log.count("DataLayout definition provided from non-DataLayout block. Type: State, FormatVersion:3, "
                        "Layout definition index:1"),
              1u);
  }
  EXPECT_EQ(tags.at("RF:Data:2"), "data_layout/size=4+data_layout");
  EXPECT_EQ(tags.at("DL:Data:2:0"), layout.asJson());
  EXPECT_EQ(tags.count("DL:State:3:1"), 1u);
  tags["RF:Tags:1"] = "custom";
  tags["unrelated"] = "x";

  std::map<std::pair<RecordType, uint32_t>, RecordFormat> formats;
  RecordFormat::getRecordFormats(tags, formats);
  // The three calls above each left a format, even the two that returned false. `RF:Tags:1` and
  // the unrelated tag are passed over.
  ASSERT_EQ(formats.size(), 3u);
  EXPECT_EQ(formats.at({RecordType::Configuration, 1}).asString(), "data_layout/size=4");
  EXPECT_EQ(formats.at({RecordType::Data, 2}).asString(), "data_layout/size=4+data_layout");

  // The lookup goes by record type, version and block index, so the type id may be undefined.
  // Block 1 of the same format has no definition in the tags and gives a null result.
  auto back = RecordFormat::getDataLayout(tags, {RecordableTypeId::Undefined, RecordType::Data, 2, 0});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->asJson(), layout.asJson());
  EXPECT_FALSE(RecordFormat::getDataLayout(tags, {RecordableTypeId::Undefined, RecordType::Data, 2, 1}));
}

namespace {

// A configuration record holding the given image fields, and the image
// convention mapped onto it.
struct ImageConfig {
  // `fields` is a list of JSON objects without the brackets around it. The fixed buffer has to be
  // sized before a field can be set, and it is zeroed so that fields a test doesn't set read as 0.
  explicit ImageConfig(const std::string& fields) : layout("{\"data_layout\":[" + fields + "]}") {
    layout.getFixedData().assign(layout.getFixedDataSizeNeeded(), 0);
  }
  // Sets a field that has both this label and element type `T`. If there is none, nothing happens
  // and nothing is reported, so `T` must match the type in the JSON: `set<uint32_t>` would pass
  // over a uint8 field. Returning the object allows chained calls.
  template <typename T>
  ImageConfig& set(const std::string& label, T value) {
    for (DataPiece* piece : layout.getFixedPieces()) {
      if (piece->getLabel() == label && piece->getElementTypeName() == getTypeName<T>()) {
        dynamic_cast<DataPieceValue<T>&>(*piece).set(value);
      }
    }
    return *this;
  }
  // The convention is mapped anew on each call, so a field changed between two calls shows up in
  // the next block.
  ContentBlock block(const ImageContentBlockSpec& base, size_t size = kUnknown) {
    datalayout_conventions::ImageSpec spec;
    spec.mapLayout(layout);
    return spec.getImageContentBlock(base, size);
  }
  ManualDataLayout layout;
};

// The pieces join into one string with commas between the objects but no brackets around them,
// since `ImageConfig` adds those.
const char* const kGeometry =
    R"({"name":"image_width","type":"DataPieceValue<uint32_t>"},)"
    R"({"name":"image_height","type":"DataPieceValue<uint32_t>"},)"
    R"({"name":"image_pixel_format","type":"DataPieceValue<uint32_t>"},)"
    R"({"name":"image_bytes_per_pixel","type":"DataPieceValue<uint32_t>"},)"
    R"({"name":"image_codec_quality","type":"DataPieceValue<uint32_t>"})";

}  // namespace

TEST(DataLayoutConventions, ImageBlocks) {
  // The base brings only the image format; dimensions and pixel format come from the fields of the
  // record.
  const ImageContentBlockSpec raw = ContentBlock("image/raw").image();
  ImageConfig grey(kGeometry);
  grey.set<uint32_t>("image_width", 640).set<uint32_t>("image_height", 480).set<uint32_t>("image_pixel_format", 1);
  const ContentBlock block = grey.block(raw);
  EXPECT_EQ(block.asString(), "image/raw/640x480/pixel=grey8");
  EXPECT_EQ(block.getBlockSize(), 307200u);

  struct Case {
    uint32_t pixelFormat;
    uint32_t bytesPerPixel;
    const char* text;
  };
  // With pixel format 0 the bytes per pixel decide: 3 gives rgb8, 4 depth32f and 8 scalar64F,
  // while 2 and 0 give no usable block. 257 gives the same result as 1, 257 - 256 = 1, even though
  // 3 bytes per pixel would have meant rgb8.
  const Case cases[] = {
      {0, 3, "image/raw/640x480/pixel=rgb8"},    {0, 2, "empty"},
      {23, 1, "image/raw/640x480/pixel=grey8"},  {0, 8, "image/raw/640x480/pixel=scalar64F"},
      {0, 4, "image/raw/640x480/pixel=depth32f"}, {257, 3, "image/raw/640x480/pixel=grey8"},
      {0, 0, "empty"},
  };
  for (const Case& c : cases) {
    ImageConfig config(kGeometry);
    config.set<uint32_t>("image_width", 640).set<uint32_t>("image_height", 480);
    config.set<uint32_t>("image_pixel_format", c.pixelFormat).set<uint32_t>("image_bytes_per_pixel", c.bytesPerPixel);
    EXPECT_EQ(config.block(raw).asString(), c.text) << c.pixelFormat << " " << c.bytesPerPixel;
  }

  // The 8-bit bytes-per-pixel field, when the record has that type.
  ImageConfig narrow(R"({"name":"image_width","type":"DataPieceValue<uint32_t>"},
                        {"name":"image_height","type":"DataPieceValue<uint32_t>"},
                        {"name":"image_bytes_per_pixel","type":"DataPieceValue<uint8_t>"})");
  // The value has to be set as uint8 here, or `set` would find no matching field and leave it at
  // 0.
  narrow.set<uint32_t>("image_width", 2).set<uint32_t>("image_height", 2).set<uint8_t>("image_bytes_per_pixel", 3);
  EXPECT_EQ(narrow.block(raw).asString(), "image/raw/2x2/pixel=rgb8");

  // The height was never set and reads as 0. Width and pixel format alone don't make an image, so
  // the block is empty.
  ImageConfig noHeight(kGeometry);
  noHeight.set<uint32_t>("image_width", 640).set<uint32_t>("image_pixel_format", 1);
  EXPECT_EQ(noHeight.block(raw).getContentType(), ContentType::EMPTY);
  // `grey` has valid dimensions and a size is passed in, yet for these two formats the convention
  // gives an empty block.
  for (const char* base : {"image/jpg", "image/png"}) {
    EXPECT_EQ(grey.block(ContentBlock(base).image(), 100).getContentType(), ContentType::EMPTY) << base;
  }
  const ImageContentBlockSpec video("h264", 50, PixelFormat::UNDEFINED, 0, 0);
  // No size is given here, and that alone makes the result empty: with 1000 bytes the same record
  // and base give a video block below.
  EXPECT_EQ(grey.block(video).getContentType(), ContentType::EMPTY);
  // 200 is out of range for a quality, so the 50 from the base stays. `set` changes `grey` itself,
  // so the 200 remains there until the next statement replaces it with 70.
  EXPECT_EQ(grey.set<uint32_t>("image_codec_quality", 200).block(video, 1000).image().getCodecQuality(), 50);
  const ContentBlock frame = grey.set<uint32_t>("image_codec_quality", 70).block(video, 1000);
  EXPECT_EQ(frame.image().getCodecQuality(), 70);
  EXPECT_EQ(frame.image().getCodecName(), "h264");
  EXPECT_EQ(frame.getBlockSize(), 1000u);
  EXPECT_EQ(frame.asString(), "image/size=1000/video/640x480/pixel=grey8/codec=h264/codec_quality=70");
}
