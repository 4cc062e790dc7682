// Record formats: the payload of the records of one type and format version
// as a list of content blocks (data layouts, images, audio, custom bytes),
// each with a text form, and their storage in a stream's tags.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ktq/FileFormat.h"
#include "ktq/StreamId.h"

namespace ktq {

class DataLayout;

enum class ContentType : uint8_t { CUSTOM = 0, EMPTY = 1, DATA_LAYOUT = 2, IMAGE = 3, AUDIO = 4, COUNT };

enum class ImageFormat : uint8_t { UNDEFINED = 0, RAW = 1, JPG = 2, PNG = 3, VIDEO = 4, JXL = 5, COUNT };

enum class PixelFormat : uint8_t {
  UNDEFINED = 0,
  GREY8 = 1,
  BGR8 = 2,
  DEPTH32F = 3,
  RGB8 = 4,
  YUV_I420_SPLIT = 5,
  RGBA8 = 6,
  RGB10 = 7,
  RGB12 = 8,
  GREY10 = 9,
  GREY12 = 10,
  GREY16 = 11,
  RGB32F = 12,
  SCALAR64F = 13,
  YUY2 = 14,
  RGB_IR_4X4 = 15,
  RGBA32F = 16,
  BAYER8_RGGB = 17,
  RAW10 = 18,
  RAW10_BAYER_RGGB = 19,
  RAW10_BAYER_BGGR = 20,
  YUV_420_NV21 = 21,
  YUV_420_NV12 = 22,
  COUNT
};

enum class AudioFormat : uint8_t { UNDEFINED = 0, PCM = 1, OPUS = 2, COUNT };

enum class AudioSampleFormat : uint8_t {
  UNDEFINED = 0,
  INT8 = 1,
  UINT8 = 2,
  UINT8ALAW = 3,
  UINT8MULAW = 4,
  INT16LE = 5,
  UINT16LE = 6,
  INT16BE = 7,
  UINT16BE = 8,
  INT24LE = 9,
  UINT24LE = 10,
  INT24BE = 11,
  UINT24BE = 12,
  INT32LE = 13,
  UINT32LE = 14,
  INT32BE = 15,
  UINT32BE = 16,
  FLOAT32LE = 17,
  FLOAT32BE = 18,
  FLOAT64LE = 19,
  FLOAT64BE = 20,
  COUNT
};

// The format's name; "undefined" for a value past the last format.
std::string toString(PixelFormat format);
std::string toString(AudioFormat format);
std::string toString(AudioSampleFormat format);
std::string toString(ImageFormat format);
// "custom" for a value past the last content type.
std::string toString(ContentType type);

// Reads a text piece by piece, pieces separated by one delimiter character.
// An empty piece (the end, or two delimiters in a row) ends every reading loop.
class ContentParser {
 public:
  ContentParser(const std::string& text, char delimiter);
  // Moves to the next piece and returns it.
  const std::string& next();
  const std::string& get() const { return piece_; }
  const std::string& getSource() const { return source_; }

 private:
  std::string source_;
  std::istringstream stream_;
  char delimiter_;
  std::string piece_;
};

// What an image block holds.
class ImageContentBlockSpec {
 public:
  static constexpr double kInvalidTimestamp = -1e-308;
  static constexpr uint8_t kQualityUndefined = 255;

  ImageContentBlockSpec() = default;
  // A video frame's spec; key-frame fields unset.
  ImageContentBlockSpec(const std::string& codecName, uint8_t codecQuality, PixelFormat pixelFormat, uint32_t width,
                        uint32_t height, uint32_t stride = 0, uint32_t stride2 = 0);

  void set(ContentParser& parser);
  std::string asString() const;

  uint32_t getDefaultStride() const;
  uint32_t getDefaultStride2() const;
  // Bytes of the raw pixels over all planes, or ContentBlock::kSizeUnknown.
  size_t getRawImageSize() const;
  bool sanityCheckStrides() const;
  uint32_t getPlaneCount() const;

  ImageFormat getImageFormat() const { return imageFormat_; }
  PixelFormat getPixelFormat() const { return pixelFormat_; }
  uint32_t getWidth() const { return width_; }
  uint32_t getHeight() const { return height_; }
  uint32_t getStride() const { return stride_; }
  uint32_t getStride2() const { return stride2_; }
  const std::string& getCodecName() const { return codecName_; }
  double getKeyFrameTimestamp() const { return keyFrameTimestamp_; }
  uint32_t getKeyFrameIndex() const { return keyFrameIndex_; }
  uint8_t getCodecQuality() const { return codecQuality_; }

 private:
  friend class ContentBlock;

  ImageFormat imageFormat_ = ImageFormat::UNDEFINED;
  PixelFormat pixelFormat_ = PixelFormat::UNDEFINED;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t stride_ = 0;
  uint32_t stride2_ = 0;
  std::string codecName_;
  double keyFrameTimestamp_ = kInvalidTimestamp;
  uint32_t keyFrameIndex_ = 0;
  uint8_t codecQuality_ = kQualityUndefined;
};

// What an audio block holds.
class AudioContentBlockSpec {
 public:
  AudioContentBlockSpec() = default;
  AudioContentBlockSpec(AudioFormat audioFormat, AudioSampleFormat sampleFormat, uint8_t channelCount,
                        uint8_t sampleFrameStride = 0, uint32_t sampleRate = 0, uint32_t sampleCount = 0,
                        uint8_t stereoPairCount = 0);

  void set(ContentParser& parser);
  std::string asString() const;

  static uint8_t getBytesPerSample(AudioSampleFormat sampleFormat);
  uint8_t getBytesPerSample() const { return getBytesPerSample(sampleFormat_); }
  // The frame stride, or the packed frame size when none is set.
  uint8_t getSampleFrameStride() const;
  // Stride times sample count, or ContentBlock::kSizeUnknown when either is 0.
  size_t getPcmBlockSize() const;

  AudioFormat getAudioFormat() const { return audioFormat_; }
  AudioSampleFormat getSampleFormat() const { return sampleFormat_; }
  uint8_t getChannelCount() const { return channelCount_; }
  uint32_t getSampleRate() const { return sampleRate_; }
  uint32_t getSampleCount() const { return sampleCount_; }
  uint8_t getStereoPairCount() const { return stereoPairCount_; }

 private:
  AudioFormat audioFormat_ = AudioFormat::UNDEFINED;
  AudioSampleFormat sampleFormat_ = AudioSampleFormat::UNDEFINED;
  uint8_t sampleFrameStride_ = 0;
  uint8_t channelCount_ = 0;
  uint32_t sampleRate_ = 0;
  uint32_t sampleCount_ = 0;
  uint8_t stereoPairCount_ = 0;
};

class RecordFormat;

// One block of a record's payload.
class ContentBlock {
 public:
  static constexpr size_t kSizeUnknown = static_cast<size_t>(-1);

  ContentBlock(ContentType type = ContentType::EMPTY, size_t size = kSizeUnknown);
  ContentBlock(ImageFormat imageFormat, uint32_t width = 0, uint32_t height = 0);
  // A raw image.
  ContentBlock(PixelFormat pixelFormat, uint32_t width, uint32_t height, uint32_t stride = 0, uint32_t stride2 = 0);
  ContentBlock(const ImageContentBlockSpec& imageSpec, size_t size = kSizeUnknown);
  // An image block with the key-frame data of a video frame.
  ContentBlock(const ContentBlock& imageBlock, double keyFrameTimestamp, uint32_t keyFrameIndex);
  ContentBlock(const AudioContentBlockSpec& audioSpec, size_t size = kSizeUnknown);
  ContentBlock(AudioFormat audioFormat, AudioSampleFormat sampleFormat, uint8_t channelCount = 0,
               uint8_t sampleFrameStride = 0, uint32_t sampleRate = 0, uint32_t sampleCount = 0,
               uint8_t stereoPairCount = 0);
  explicit ContentBlock(const std::string& text);

  ContentType getContentType() const { return contentType_; }
  // The declared size, or kSizeUnknown.
  size_t getSize() const { return size_; }
  // The size in a record, worked out from the block's image or audio format when not declared.
  size_t getBlockSize() const;
  const ImageContentBlockSpec& image() const;
  const AudioContentBlockSpec& audio() const;
  std::string asString() const;

  RecordFormat operator+(const ContentBlock& other) const;

 private:
  ContentType contentType_ = ContentType::EMPTY;
  size_t size_ = kSizeUnknown;
  ImageContentBlockSpec image_;
  AudioContentBlockSpec audio_;
};

// Names the layout of one block of one stream's format.
struct ContentBlockId {
  RecordableTypeId typeId;
  RecordType recordType;
  uint32_t formatVersion;
  size_t blockIndex;
};

class RecordFormat {
 public:
  RecordFormat() = default;
  RecordFormat(const ContentBlock& block) : blocks_{block} {}  // NOLINT: a block is a format of one block
  RecordFormat(const ContentBlock& first, const ContentBlock& second) : blocks_{first, second} {}
  RecordFormat(const std::string& text) { set(text); }  // NOLINT
  RecordFormat(const char* text) { set(text); }         // NOLINT

  void set(const std::string& text);
  std::string asString() const;

  size_t getBlocksCount() const { return blocks_.size(); }
  // Blocks once the trailing empty blocks are dropped.
  size_t getUsedBlocksCount() const;
  // The block at `index`; past the end, an empty block of unknown size.
  const ContentBlock& getContentBlock(size_t index) const;
  // The size of block `index` in a record with `remainingSize` bytes from its
  // start: its own size, or what the known blocks behind it leave.
  size_t getBlockSize(size_t index, size_t remainingSize) const;

  static std::string getRecordFormatTagName(RecordType recordType, uint32_t formatVersion);
  static std::string getDataLayoutTagName(RecordType recordType, uint32_t formatVersion, size_t blockIndex);
  static bool parseRecordFormatTagName(const std::string& tagName, RecordType& outType, uint32_t& outFormatVersion);
  // Writes the format and its layouts (one per block, null where none) into
  // `tags`; false when they do not agree.
  static bool addRecordFormat(std::map<std::string, std::string>& tags, RecordType recordType,
                              uint32_t formatVersion, const RecordFormat& format,
                              const std::vector<const DataLayout*>& layouts);
  static void getRecordFormats(const std::map<std::string, std::string>& tags,
                               std::map<std::pair<RecordType, uint32_t>, RecordFormat>& outFormats);
  static std::unique_ptr<DataLayout> getDataLayout(const std::map<std::string, std::string>& tags,
                                                   const ContentBlockId& blockId);

 private:
  std::vector<ContentBlock> blocks_;
};

}  // namespace ktq
