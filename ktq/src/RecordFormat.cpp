/*
 * Converts descriptions of a record's content blocks between objects and compact text, works out
 * block sizes from them, and stores them in a string tag map. The text nests two levels: '+'
 * separates blocks, and within a block '/' separates the content type, an optional size and the
 * image or audio details. RecordFormat::set splits on '+', the ContentBlock text constructor reads
 * the type and size, then hands the same ContentParser to the image or audio spec, which consumes
 * the rest. The asString methods write that grammar back, so writer and reader must change
 * together. Parsing problems are logged and the remaining fields keep their reset values.
 */
#include "ktq/RecordFormat.h"

#include <iterator>

namespace ktq {

namespace {

// Indexed by the numeric value of PixelFormat, so the order must follow the enum. The strings are
// also what ImageContentBlockSpec::set matches after "pixel=", so renaming one stops previously
// written text from being recognised.
const char* const sPixelFormatNames[] = {
    "undefined",    "grey8",          "bgr8",  "depth32f",    "rgb8",  "yuv_i420_split",   "rgba8",
    "rgb10",        "rgb12",          "grey10", "grey12",     "grey16", "rgb32F",          "scalar64F",
    "yuy2",         "rgb_ir_4x4",     "rgba32F", "bayer8_rggb", "raw10", "raw10_bayer_rggb", "raw10_bayer_bggr",
    "yuv_420_nv21", "yuv_420_nv12"};
const char* const sAudioFormatNames[] = {"undefined", "pcm", "opus"};
// Indexed by AudioSampleFormat and parallel to sBytesPerSample further down: an entry added or
// moved here needs the same change there. AudioContentBlockSpec::set finds a sample format by its
// first letter, which works because the names after "undefined" start with f, i or u.
const char* const sAudioSampleFormatNames[] = {
    "undefined", "int8",     "uint8",    "uint8alaw", "uint8mulaw", "int16le",   "uint16le",
    "int16be",   "uint16be", "int24le",  "uint24le",  "int24be",    "uint24be",  "int32le",
    "uint32le",  "int32be",  "uint32be", "float32le", "float32be",  "float64le", "float64be"};

// N is deduced from the table, so the bound follows the table's length. A value past the end
// yields "undefined" instead of reading outside the array: with the three audio format names, 2
// gives "opus" and 3 gives "undefined".
template <size_t N>
std::string nameOf(const char* const (&names)[N], uint8_t value) {
  return value < N ? names[value] : "undefined";
}

}  // namespace

std::string toString(PixelFormat format) { return nameOf(sPixelFormatNames, static_cast<uint8_t>(format)); }
std::string toString(AudioFormat format) { return nameOf(sAudioFormatNames, static_cast<uint8_t>(format)); }
std::string toString(AudioSampleFormat format) {
  return nameOf(sAudioSampleFormatNames, static_cast<uint8_t>(format));
}

}  // namespace ktq

// ---------- record formats and content blocks ----------

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ktq/DataLayout.h"
#include "ktq/helpers/Strings.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "RecordFormat");

// Logs a warning when the condition is false and then carries on; it neither throws nor returns.
// The do/while(0) wrapper makes the macro behave as one statement, for instance inside an unbraced
// if.
#define KTQ_VERIFY_WARN(condition, text)                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", text);                   \
    }                                                                               \
  } while (0)

namespace ktq {

namespace {

// Used for writing only. The ContentBlock text constructor compares against its own literals, so a
// changed name must be changed there too.
const char* const sContentTypeNames[] = {"custom", "empty", "data_layout", "image", "audio"};
const char* const sImageFormatNames[] = {"undefined", "raw", "jpg", "png", "video", "jxl"};
// Bytes for one sample of one channel, indexed by AudioSampleFormat. The entries line up with
// sAudioSampleFormatNames: index 5 is "int16le" and holds 2, index 17 is "float32le" and holds 4.
const uint8_t sBytesPerSample[] = {0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 8, 8};

// Starting rfind at position 0 allows a match only at the very beginning, so the rest of the
// string isn't searched.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Reads "prefix" followed by an unsigned 32-bit decimal number (anything may follow).
bool readPrefixedU32(const std::string& piece, const char* prefix, uint32_t& out) {
  unsigned value = 0;
  // The prefix becomes part of a scanf format, so it must not contain '%'. It has to match in full
  // before the number is read: "stride_2=8" fails against "stride=" at the underscore. On failure
  // out is left untouched.
  std::string format = std::string(prefix) + "%u";
  if (std::sscanf(piece.c_str(), format.c_str(), &value) != 1) {
    return false;
  }
  out = value;
  return true;
}

// The characters that would break the grammar are '+' and '/', which are delimiters, and '%',
// which introduces an escape. Blanks matter as well, because ImageContentBlockSpec::set cuts a
// codec name at the first whitespace. The parameter is unsigned so that bytes from 0x80 up compare
// as large values, not negative ones.
bool isEscaped(unsigned char c) {
  return c < 0x20 || c >= 0x7F || std::strchr("+/\\% \"'", static_cast<char>(c)) != nullptr;
}

std::string escapeCodecName(const std::string& name) {
  std::string out;
  out.reserve(name.size() + name.size() / 10 + 20);
  static const char kHex[] = "0123456789ABCDEF";
  // Iterating as unsigned char keeps c >> 4 within 0 to 15, a valid index into kHex. For example
  // '/' is 0x2F, so "a/b" becomes "a%2Fb".
  for (unsigned char c : name) {
    if (isEscaped(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Accepts both letter cases although escapeCodecName writes upper case. The result is -1 for a
// character that isn't a hex digit, which the caller tests before combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string unescapeCodecName(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow; otherwise it is copied as it stands. "%2F"
    // gives '/', while "%2" and "%zz" pass through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      // Skips the two digits just consumed; the loop's own increment steps over the '%'.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Rounds up without computing v + 1, which would wrap to 0 for the largest 32-bit value. 5 gives 3
// and 4 gives 2.
uint32_t ceilHalf(uint32_t v) { return v / 2 + v % 2; }

}  // namespace

std::string toString(ImageFormat format) { return nameOf(sImageFormatNames, static_cast<uint8_t>(format)); }

std::string toString(ContentType type) {
  const auto value = static_cast<uint8_t>(type);
  // Out-of-range values map to "custom", unlike nameOf, which would give "undefined". The text
  // constructor likewise treats a type it doesn't recognise as CUSTOM.
  return value < std::size(sContentTypeNames) ? sContentTypeNames[value] : "custom";
}

// ---------- ContentParser ----------

ContentParser::ContentParser(const std::string& text, char delimiter)
    : source_(text), stream_(text), delimiter_(delimiter) {
  // Loads the first piece at once, so get() is usable straight after construction and next() moves
  // to the second piece.
  next();
}

const std::string& ContentParser::next() {
  // peek() detects that no characters remain even before the stream has flagged end of file. The
  // end is reported as an empty piece. Two adjacent delimiters also produce an empty piece, so
  // loops that run until next() is empty stop there as well.
  if (stream_.eof() || stream_.peek() == std::char_traits<char>::eof()) {
    piece_.clear();
  } else {
    std::getline(stream_, piece_, delimiter_);
  }
  return piece_;
}

// ---------- ImageContentBlockSpec ----------

ImageContentBlockSpec::ImageContentBlockSpec(const std::string& codecName, uint8_t codecQuality,
                                             PixelFormat pixelFormat, uint32_t width, uint32_t height,
                                             uint32_t stride, uint32_t stride2)
    : imageFormat_(ImageFormat::VIDEO),
      pixelFormat_(pixelFormat),
      width_(width),
      height_(height),
      stride_(stride),
      stride2_(stride2),
      codecName_(codecName),
      codecQuality_(codecQuality) {
  // The result is ignored: a stride that is too small is logged, but the object keeps the values
  // it was given.
  sanityCheckStrides();
}

// Smallest number of bytes for one row of the first plane, assuming no padding. It serves both as
// the stride when none was set and as the minimum that sanityCheckStrides accepts.
uint32_t ImageContentBlockSpec::getDefaultStride() const {
  const uint32_t w = width_;
  switch (pixelFormat_) {
    case PixelFormat::UNDEFINED: return 0;
    case PixelFormat::GREY8:
    case PixelFormat::YUV_I420_SPLIT:
    case PixelFormat::RGB_IR_4X4:
    case PixelFormat::BAYER8_RGGB:
    case PixelFormat::YUV_420_NV21:
    case PixelFormat::YUV_420_NV12: return w;
    case PixelFormat::BGR8:
    case PixelFormat::RGB8: return 3 * w;
    case PixelFormat::DEPTH32F:
    case PixelFormat::RGBA8: return 4 * w;
    case PixelFormat::RGB10:
    case PixelFormat::RGB12: return 6 * w;
    case PixelFormat::GREY10:
    case PixelFormat::GREY12:
    case PixelFormat::GREY16: return 2 * w;
    case PixelFormat::RGB32F: return 12 * w;
    case PixelFormat::SCALAR64F: return 8 * w;
    // Two neighbouring pixels share four bytes, so an odd width is rounded up to a full pair:
    // width 5 takes 4 * 3 = 12 bytes.
    case PixelFormat::YUY2: return 4 * ceilHalf(w);
    case PixelFormat::RGBA32F: return 16 * w;
    case PixelFormat::RAW10:
    case PixelFormat::RAW10_BAYER_RGGB:
    // Four 10-bit pixels are packed into five bytes, and a partial group takes a whole one: width
    // 6 gives 5 * (9 / 4) = 10 bytes.
    case PixelFormat::RAW10_BAYER_BGGR: return 5 * ((w + 3) / 4);
    default: break;
  }
  PINDLE_LOG_ERROR(kChannel, "The pixel format {} isn't properly implemented.", toString(pixelFormat_));
  return 0;
}

// Row size of the planes after the first, which have half the horizontal resolution. NV12 and NV21
// interleave both chroma values in one plane, so the width is rounded up to even (5 gives 6),
// while the split format has one value per pixel pair in each plane (5 gives 3). Single-plane
// formats give 0.
uint32_t ImageContentBlockSpec::getDefaultStride2() const {
  switch (pixelFormat_) {
    case PixelFormat::YUV_420_NV21:
    case PixelFormat::YUV_420_NV12: return width_ + width_ % 2;
    case PixelFormat::YUV_I420_SPLIT: return ceilHalf(width_);
    default: return 0;
  }
}

uint32_t ImageContentBlockSpec::getPlaneCount() const {
  switch (pixelFormat_) {
    case PixelFormat::YUV_I420_SPLIT: return 3;
    case PixelFormat::YUV_420_NV21:
    case PixelFormat::YUV_420_NV12: return 2;
    default: return 1;
  }
}

size_t ImageContentBlockSpec::getRawImageSize() const {
  // Without a pixel format and both dimensions no size can be derived, and the answer is
  // kSizeUnknown, not 0, so callers can tell it from an empty block.
  if (pixelFormat_ == PixelFormat::UNDEFINED || width_ == 0 || height_ == 0) {
    return ContentBlock::kSizeUnknown;
  }
  // Held in 64 bits so that stride times height is not cut off at 32 bits. An explicit stride
  // takes precedence over the default.
  const uint64_t stride = stride_ != 0 ? stride_ : getDefaultStride();
  uint64_t size = stride * height_;
  const uint32_t planes = getPlaneCount();
  if (planes > 1) {
    const uint64_t stride2 = stride2_ != 0 ? stride2_ : getDefaultStride2();
    // The extra planes have half the rows, rounded up. For a 5x3 yuv_i420_split image with default
    // strides, the first plane is 5 * 3 = 15 bytes and the others add 2 * 3 * 2 = 12, giving 27.
    size += (planes - 1) * stride2 * ceilHalf(height_);
  }
  // A zero total arises when getDefaultStride has no value for the format and no stride was set.
  return size == 0 ? ContentBlock::kSizeUnknown : static_cast<size_t>(size);
}

// Checks only strides that were set, since 0 stands for "use the default". Both checks run even if
// the first fails, so both problems get logged.
bool ImageContentBlockSpec::sanityCheckStrides() const {
  bool ok = true;
  if (stride_ != 0) {
    const uint32_t minimum = getDefaultStride();
    if (stride_ < minimum) {
      PINDLE_LOG_ERROR(kChannel, "Invalid stride for {}. Minimum stride: {}.", asString(), minimum);
      ok = false;
    }
  }
  if (stride2_ != 0) {
    // For formats with a single plane the minimum stays 0, so whatever second stride was given
    // passes. The other minimums have to agree with getDefaultStride2.
    uint32_t minimum = 0;
    if (pixelFormat_ == PixelFormat::YUV_420_NV21 || pixelFormat_ == PixelFormat::YUV_420_NV12) {
      minimum = width_ + width_ % 2;
    } else if (pixelFormat_ == PixelFormat::YUV_I420_SPLIT) {
      minimum = ceilHalf(width_);
    }
    if (stride2_ < minimum) {
      PINDLE_LOG_ERROR(kChannel, "Invalid stride2 for {}. Minimum stride2: {}.", asString(), minimum);
      ok = false;
    }
  }
  return ok;
}

// Writes only the fields that are set, in a form that set() can read, for example
// "raw/640x480/pixel=grey8/stride=704". An undefined image format gives an empty string, which
// ContentBlock::asString uses to leave out the separator.
std::string ImageContentBlockSpec::asString() const {
  if (imageFormat_ == ImageFormat::UNDEFINED) {
    return {};
  }
  std::string text;
  text.reserve(120);
  text += toString(imageFormat_);
  if (width_ != 0 && height_ != 0) {
    text += "/" + std::to_string(width_) + "x" + std::to_string(height_);
  }
  // Pixel format and strides are written just for raw and video images; for the other formats they
  // are dropped even when set.
  if (imageFormat_ == ImageFormat::RAW || imageFormat_ == ImageFormat::VIDEO) {
    if (pixelFormat_ != PixelFormat::UNDEFINED) {
      text += "/pixel=" + toString(pixelFormat_);
    }
    if (stride_ != 0) {
      text += "/stride=" + std::to_string(stride_);
    }
    if (stride2_ != 0) {
      text += "/stride_2=" + std::to_string(stride2_);
    }
  }
  if (imageFormat_ == ImageFormat::VIDEO) {
    if (!codecName_.empty()) {
      text += "/codec=" + escapeCodecName(codecName_);
    }
    // Qualities run from 0 to 100. A larger value counts as not set and is left out.
    if (codecQuality_ <= 100) {
      text += "/codec_quality=" + std::to_string(codecQuality_);
    }
    // The timestamp decides for both key frame fields: without a valid one the index isn't written
    // either.
    if (keyFrameTimestamp_ != kInvalidTimestamp) {
      char buffer[64];
      std::snprintf(buffer, sizeof(buffer), "%.9f", keyFrameTimestamp_);
      text += "/keyframe_timestamp=";
      text += buffer;
      text += "/keyframe_index=" + std::to_string(keyFrameIndex_);
    }
  }
  return text;
}

// Expects the parser to stand on the image format name, with the content type and optional size
// already consumed. The name must come first; the pieces after it are recognised by their first
// character and prefix, so their order is free.
void ImageContentBlockSpec::set(ContentParser& parser) {
  imageFormat_ = ImageFormat::UNDEFINED;
  pixelFormat_ = PixelFormat::UNDEFINED;
  width_ = height_ = stride_ = stride2_ = 0;
  codecName_.clear();
  codecQuality_ = kQualityUndefined;
  const std::string& piece = parser.get();
  if (piece.empty()) {
    return;
  }
  bool known = false;
  // Starts at 1 so that the literal text "undefined" is rejected as an unknown format.
  for (uint8_t f = 1; f < std::size(sImageFormatNames); ++f) {
    if (piece == sImageFormatNames[f]) {
      imageFormat_ = static_cast<ImageFormat>(f);
      known = true;
    }
  }
  if (!known) {
    PINDLE_LOG_ERROR(kChannel, "Could not parse image format '{}' in '{}'", piece, parser.getSource());
    return;
  }
  while (!parser.next().empty()) {
    const std::string& p = parser.get();
    bool read = false;
    // The width_ == 0 test lets the first dimensions win. A later "WxH" piece is not applied and
    // ends up in the error log below.
    if (p[0] >= '0' && p[0] <= '9' && width_ == 0) {
      unsigned w = 0;
      unsigned h = 0;
      if (std::sscanf(p.c_str(), "%ux%u", &w, &h) == 2) {
        width_ = w;
        height_ = h;
        read = true;
      }
    } else if (p[0] == 'c') {
      uint32_t quality = 0;
      // "codec_quality=" doesn't match here, because its sixth character is '_' and not '='. The
      // size test rejects a "codec=" with nothing behind it, and a name that is already set isn't
      // replaced.
      if (codecName_.empty() && p.size() < 200 && startsWith(p, "codec=") && p.size() > 6 &&
          !std::isspace(static_cast<unsigned char>(p[6]))) {
        const std::string value = p.substr(6);
        const size_t end = value.find_first_of(" \t\n\v\f\r");
        // Cutting at whitespace comes before unescaping. In the other order, a blank that was
        // escaped as "%20" would be decoded first and then shorten the name.
        codecName_ = unescapeCodecName(value.substr(0, end));
        read = true;
      } else if (readPrefixedU32(p, "codec_quality=", quality)) {
        // Reduced modulo 256, then checked against the 0 to 100 range. 80 is stored as 80, while
        // 200 becomes kQualityUndefined and still counts as read, so nothing is logged.
        const uint32_t q = quality % 256;
        codecQuality_ = q <= 100 ? static_cast<uint8_t>(q) : kQualityUndefined;
        read = true;
      }
    } else if (p[0] == 'k') {
      double timestamp = 0;
      uint32_t index = 0;
      if (std::sscanf(p.c_str(), "keyframe_timestamp=%lf", &timestamp) == 1) {
        keyFrameTimestamp_ = timestamp;
        read = true;
      } else if (readPrefixedU32(p, "keyframe_index=", index)) {
        keyFrameIndex_ = index;
        read = true;
      }
    } else if (p[0] == 'p') {
      if (pixelFormat_ == PixelFormat::UNDEFINED && p.size() < 200 && startsWith(p, "pixel=") && p.size() > 6) {
        // When there is no whitespace, find_first_of returns npos and substr takes everything up
        // to the end.
        const std::string name = p.substr(6, p.substr(6).find_first_of(" \t\n\v\f\r"));
        for (uint8_t f = 1; f < static_cast<uint8_t>(PixelFormat::COUNT); ++f) {
          if (toString(static_cast<PixelFormat>(f)) == name) {
            pixelFormat_ = static_cast<PixelFormat>(f);
          }
        }
        // Set whether or not the loop found the name, so an unknown pixel format leaves
        // pixelFormat_ undefined without an error message.
        read = true;
      }
    } else if (p[0] == 's') {
      uint32_t stride = 0;
      if (stride_ == 0 && readPrefixedU32(p, "stride=", stride)) {
        stride_ = stride;
        read = true;
      } else if (stride2_ == 0 && readPrefixedU32(p, "stride_2=", stride)) {
        stride2_ = stride;
        read = true;
      }
    }
    if (!read) {
      PINDLE_LOG_ERROR(kChannel, "Could not parse image spec '{}' in '{}'", p, parser.getSource());
    }
  }
}

// ---------- AudioContentBlockSpec ----------

AudioContentBlockSpec::AudioContentBlockSpec(AudioFormat audioFormat, AudioSampleFormat sampleFormat,
                                             uint8_t channelCount, uint8_t sampleFrameStride, uint32_t sampleRate,
                                             uint32_t sampleCount, uint8_t stereoPairCount)
    : audioFormat_(audioFormat),
      sampleFormat_(sampleFormat),
      sampleFrameStride_(sampleFrameStride),
      channelCount_(channelCount),
      sampleRate_(sampleRate),
      sampleCount_(sampleCount),
      stereoPairCount_(stereoPairCount) {
  KTQ_VERIFY_WARN(audioFormat != AudioFormat::UNDEFINED, "audioFormat != AudioFormat::UNDEFINED");
  // The product is computed as int, so it isn't limited to the 8-bit range of its factors. A
  // stride of 0 means packed samples and needs no check.
  KTQ_VERIFY_WARN(sampleFrameStride_ == 0 || sampleFrameStride_ >= getBytesPerSample() * channelCount,
                  "sampleFrameStride_ == 0 || sampleFrameStride_ >= getBytesPerSample() * channelCount");
  KTQ_VERIFY_WARN(channelCount >= stereoPairCount * 2, "channelCount >= stereoPairCount * 2");
}

// Values outside the table give 0, which getPcmBlockSize turns into an unknown size.
uint8_t AudioContentBlockSpec::getBytesPerSample(AudioSampleFormat sampleFormat) {
  const auto value = static_cast<uint8_t>(sampleFormat);
  return value < std::size(sBytesPerSample) ? sBytesPerSample[value] : 0;
}

// A sample frame holds one sample for each channel. With no explicit stride the samples are taken
// as packed: int16le with 2 channels gives 4 bytes.
uint8_t AudioContentBlockSpec::getSampleFrameStride() const {
  return sampleFrameStride_ != 0 ? sampleFrameStride_ : static_cast<uint8_t>(getBytesPerSample() * channelCount_);
}

size_t AudioContentBlockSpec::getPcmBlockSize() const {
  const size_t stride = getSampleFrameStride();
  // Either factor being zero means the description is incomplete, so the size is unknown, not 0.
  // 4-byte frames and 480 samples give 1920.
  return stride == 0 || sampleCount_ == 0 ? ContentBlock::kSizeUnknown : stride * sampleCount_;
}

std::string AudioContentBlockSpec::asString() const {
  if (audioFormat_ == AudioFormat::UNDEFINED) {
    return {};
  }
  std::string text;
  text.reserve(120);
  text += toString(audioFormat_);
  if (sampleFormat_ != AudioSampleFormat::UNDEFINED) {
    text += "/" + toString(sampleFormat_);
  }
  if (channelCount_ != 0) {
    text += "/channels=" + std::to_string(channelCount_);
  }
  if (sampleRate_ != 0) {
    text += "/rate=" + std::to_string(sampleRate_);
  }
  if (sampleCount_ != 0) {
    text += "/samples=" + std::to_string(sampleCount_);
  }
  // The stride is written only when it differs from the packed one. For int16le stereo, 4 is left
  // out and 8 appears as "/stride=8". Reading text without a stride leaves sampleFrameStride_ at
  // 0, which means the same packed layout.
  if (8u * getSampleFrameStride() != 8u * getBytesPerSample() * channelCount_) {
    text += "/stride=" + std::to_string(sampleFrameStride_);
  }
  return text;
}

// Works like ImageContentBlockSpec::set: the parser must stand on the audio format name, and later
// pieces may come in varying order. A field that already has a value isn't overwritten; the
// repeated piece is logged.
void AudioContentBlockSpec::set(ContentParser& parser) {
  audioFormat_ = AudioFormat::UNDEFINED;
  sampleFormat_ = AudioSampleFormat::UNDEFINED;
  sampleFrameStride_ = channelCount_ = 0;
  sampleRate_ = sampleCount_ = 0;
  const std::string& piece = parser.get();
  if (piece.empty()) {
    return;
  }
  if (piece == "pcm") {
    audioFormat_ = AudioFormat::PCM;
  } else if (piece == "opus") {
    audioFormat_ = AudioFormat::OPUS;
  } else {
    PINDLE_LOG_ERROR(kChannel, "Could not parse audio format '{}' in '{}'", piece, parser.getSource());
    return;
  }
  while (!parser.next().empty()) {
    const std::string& p = parser.get();
    bool read = false;
    uint32_t number = 0;
    if (p[0] == 'c') {
      if (channelCount_ == 0 && readPrefixedU32(p, "channels=", number)) {
        channelCount_ = static_cast<uint8_t>(number);
        read = true;
      }
    } else if (p[0] == 'f' || p[0] == 'i' || p[0] == 'u') {
      // The sample format is a bare name without a "key=" prefix, so the whole piece has to equal
      // a table entry. The loop starts at 1, which excludes "undefined".
      if (sampleFormat_ == AudioSampleFormat::UNDEFINED) {
        for (uint8_t f = 1; f < static_cast<uint8_t>(AudioSampleFormat::COUNT); ++f) {
          if (toString(static_cast<AudioSampleFormat>(f)) == p) {
            sampleFormat_ = static_cast<AudioSampleFormat>(f);
            read = true;
          }
        }
      }
    } else if (p[0] == 'r') {
      if (sampleRate_ == 0 && readPrefixedU32(p, "rate=", number)) {
        sampleRate_ = number;
        read = true;
      }
    } else if (p[0] == 's') {
      if (sampleCount_ == 0 && readPrefixedU32(p, "samples=", number)) {
        sampleCount_ = number;
        read = true;
      } else if (sampleFrameStride_ == 0 && readPrefixedU32(p, "stride=", number)) {
        sampleFrameStride_ = static_cast<uint8_t>(number);
        read = true;
      }
    }
    if (!read) {
      PINDLE_LOG_ERROR(kChannel, "Could not parse audio spec '{}' in '{}'", p, parser.getSource());
    }
  }
}

// ---------- ContentBlock ----------

ContentBlock::ContentBlock(ContentType type, size_t size) : contentType_(type), size_(size) {}

ContentBlock::ContentBlock(ImageFormat imageFormat, uint32_t width, uint32_t height)
    : contentType_(ContentType::IMAGE) {
  image_.imageFormat_ = imageFormat;
  image_.width_ = width;
  image_.height_ = height;
}

ContentBlock::ContentBlock(PixelFormat pixelFormat, uint32_t width, uint32_t height, uint32_t stride,
                           uint32_t stride2)
    : contentType_(ContentType::IMAGE) {
  image_.imageFormat_ = ImageFormat::RAW;
  image_.pixelFormat_ = pixelFormat;
  image_.width_ = width;
  image_.height_ = height;
  image_.stride_ = stride;
  image_.stride2_ = stride2;
  image_.sanityCheckStrides();
}

ContentBlock::ContentBlock(const ImageContentBlockSpec& imageSpec, size_t size)
    : contentType_(ContentType::IMAGE), size_(size), image_(imageSpec) {}

// Copies an image block and attaches key frame data. The size comes from getBlockSize(), so a size
// that the source merely derives becomes an explicit one here. If the source isn't an image block,
// image() logs a warning, yet the new block is still of type IMAGE.
ContentBlock::ContentBlock(const ContentBlock& imageBlock, double keyFrameTimestamp, uint32_t keyFrameIndex)
    : contentType_(ContentType::IMAGE), size_(imageBlock.getBlockSize()), image_(imageBlock.image()) {
  image_.keyFrameTimestamp_ = keyFrameTimestamp;
  image_.keyFrameIndex_ = keyFrameIndex;
}

ContentBlock::ContentBlock(const AudioContentBlockSpec& audioSpec, size_t size)
    : contentType_(ContentType::AUDIO), size_(size), audio_(audioSpec) {}

ContentBlock::ContentBlock(AudioFormat audioFormat, AudioSampleFormat sampleFormat, uint8_t channelCount,
                           uint8_t sampleFrameStride, uint32_t sampleRate, uint32_t sampleCount,
                           uint8_t stereoPairCount)
    : contentType_(ContentType::AUDIO),
      audio_(audioFormat, sampleFormat, channelCount, sampleFrameStride, sampleRate, sampleCount, stereoPairCount) {}

// Reads "type[/size=N][/details]". A type that isn't recognised, including an empty string, stays
// CUSTOM without a message.
ContentBlock::ContentBlock(const std::string& text) : contentType_(ContentType::CUSTOM) {
  ContentParser parser(text, '/');
  const std::string& kind = parser.get();
  if (kind == "empty") {
    contentType_ = ContentType::EMPTY;
  } else if (kind == "data_layout") {
    contentType_ = ContentType::DATA_LAYOUT;
  } else if (kind == "image") {
    contentType_ = ContentType::IMAGE;
  } else if (kind == "audio") {
    contentType_ = ContentType::AUDIO;
  }
  parser.next();
  uint32_t size = 0;
  // The size is optional, so the parser advances only if one was found. The specs' set() methods
  // need it to stand on the format name: in "image/size=100/jpg" that is "jpg", in "image/jpg" it
  // is already there.
  if (readPrefixedU32(parser.get(), "size=", size)) {
    size_ = size;
    parser.next();
  }
  if (contentType_ == ContentType::AUDIO) {
    audio_.set(parser);
  } else if (contentType_ == ContentType::IMAGE) {
    // The remaining types take no details, so a leftover piece is reported.
    image_.set(parser);
  } else if (!parser.get().empty()) {
    PINDLE_LOG_ERROR(kChannel, "Unknown content block specification '{}'.", parser.get());
  }
}

const ImageContentBlockSpec& ContentBlock::image() const {
  // Only a warning: for another content type the caller still gets a reference to the image_
  // member.
  KTQ_VERIFY_WARN(contentType_ == ContentType::IMAGE, "contentType_ == ContentType::IMAGE");
  return image_;
}

const AudioContentBlockSpec& ContentBlock::audio() const {
  KTQ_VERIFY_WARN(contentType_ == ContentType::AUDIO, "contentType_ == ContentType::AUDIO");
  return audio_;
}

// EMPTY is tested first, so such a block has size 0 even though its size_ may be unknown. After
// that an explicit size wins over a computed one. Only PCM audio and raw images can be computed;
// the size of compressed content has to be given.
size_t ContentBlock::getBlockSize() const {
  if (contentType_ == ContentType::EMPTY) {
    return 0;
  }
  if (size_ != kSizeUnknown) {
    return size_;
  }
  if (contentType_ == ContentType::AUDIO && audio_.getAudioFormat() == AudioFormat::PCM) {
    return audio_.getPcmBlockSize();
  }
  if (contentType_ == ContentType::IMAGE && image_.getImageFormat() == ImageFormat::RAW) {
    return image_.getRawImageSize();
  }
  return kSizeUnknown;
}

std::string ContentBlock::asString() const {
  std::string text;
  text.reserve(120);
  text += toString(contentType_);
  if (size_ != kSizeUnknown) {
    text += "/size=" + std::to_string(size_);
  }
  std::string spec;
  if (contentType_ == ContentType::IMAGE) {
    spec = image_.asString();
  } else if (contentType_ == ContentType::AUDIO) {
    spec = audio_.asString();
  }
  if (!spec.empty()) {
    text += "/" + spec;
  }
  return text;
}

RecordFormat ContentBlock::operator+(const ContentBlock& other) const { return RecordFormat(*this, other); }

// ---------- RecordFormat ----------

void RecordFormat::set(const std::string& text) {
  blocks_.clear();
  ContentParser parser(text, '+');
  do {
    blocks_.emplace_back(parser.get());
  } while (!parser.next().empty());
}

std::string RecordFormat::asString() const {
  // A format without blocks is written as "empty". Reading that back gives one EMPTY block, and
  // getUsedBlocksCount returns 0 in both cases.
  if (blocks_.empty()) {
    return ContentBlock(ContentType::EMPTY).asString();
  }
  std::string text;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (i > 0) {
      text += '+';
    }
    text += blocks_[i].asString();
  }
  return text;
}

// Drops only EMPTY blocks at the end. One that is followed by another kind of block still counts,
// so block indexes don't shift.
size_t RecordFormat::getUsedBlocksCount() const {
  size_t count = blocks_.size();
  while (count > 0 && blocks_[count - 1].getContentType() == ContentType::EMPTY) {
    --count;
  }
  return count;
}

const ContentBlock& RecordFormat::getContentBlock(size_t index) const {
  // One shared block for all indexes past the end, so callers may ask for a missing block and get
  // a valid reference that reports type EMPTY and size 0.
  static const ContentBlock sEmptyBlock(ContentType::EMPTY, ContentBlock::kSizeUnknown);
  return index < blocks_.size() ? blocks_[index] : sEmptyBlock;
}

// The index must be below the number of blocks; it isn't checked here, unlike in getContentBlock.
// remainingSize counts the bytes from this block to the end of the record.
size_t RecordFormat::getBlockSize(size_t index, size_t remainingSize) const {
  const size_t own = blocks_[index].getBlockSize();
  if (own != ContentBlock::kSizeUnknown) {
    // A block that claims more than what is left can't be right for this record, so its size is
    // reported as unknown.
    return own <= remainingSize ? own : ContentBlock::kSizeUnknown;
  }
  // A block without a size of its own gets what the blocks behind it leave over, which requires
  // all of those sizes to be known. With 100 bytes remaining and later blocks of 20 and 30, the
  // result is 50.
  size_t behind = 0;
  for (size_t i = index + 1; i < blocks_.size(); ++i) {
    const size_t size = blocks_[i].getBlockSize();
    // Comparing with remainingSize - behind avoids overflow in the sum, and the subtraction can't
    // wrap because each size was checked before it was added.
    if (size == ContentBlock::kSizeUnknown || size > remainingSize - behind) {
      return ContentBlock::kSizeUnknown;
    }
    behind += size;
  }
  return behind <= remainingSize ? remainingSize - behind : ContentBlock::kSizeUnknown;
}

std::string RecordFormat::getRecordFormatTagName(RecordType recordType, uint32_t formatVersion) {
  std::string name;
  name.reserve(30);
  name += "RF:";
  name += recordTypeName(recordType);
  name += ":" + std::to_string(formatVersion);
  return name;
}

// The block index is part of the key because a record can hold several data layout blocks.
// addRecordFormat and getDataLayout both build their keys here, which keeps them matched.
std::string RecordFormat::getDataLayoutTagName(RecordType recordType, uint32_t formatVersion, size_t blockIndex) {
  std::string name;
  name.reserve(30);
  name += "DL:";
  name += recordTypeName(recordType);
  name += ":" + std::to_string(formatVersion) + ":" + std::to_string(blockIndex);
  return name;
}

// Reverses getRecordFormatTagName. The outputs are meaningful only when the result is true, since
// they may have been changed before a failure. Tags without the "RF:" prefix, such as the "DL:"
// ones, are turned down without a message.
bool RecordFormat::parseRecordFormatTagName(const std::string& tagName, RecordType& outType,
                                            uint32_t& outFormatVersion) {
  if (!startsWith(tagName, "RF:")) {
    return false;
  }
  static const std::pair<std::string, RecordType> sTypes[] = {
      {recordTypeName(RecordType::Data), RecordType::Data},
      {recordTypeName(RecordType::Configuration), RecordType::Configuration},
      {recordTypeName(RecordType::State), RecordType::State}};
  const char* rest = tagName.c_str() + 3;
  size_t length = 0;
  outType = static_cast<RecordType>(0);
  for (const auto& [name, type] : sTypes) {
    // Compares just the beginning of the text; the ':' required after the name then rules out a
    // longer word that merely starts with a type name.
    if (std::strncmp(rest, name.c_str(), name.size()) == 0) {
      outType = type;
      length = name.size();
      break;
    }
  }
  if (length == 0) {
    return false;
  }
  rest += length;
  if (*rest != ':') {
    return false;
  }
  ++rest;
  const char* number = rest;
  if (!helpers::readUInt32(rest, outFormatVersion)) {
    PINDLE_LOG_ERROR(kChannel, "Failed to parse '{}'.", number);
    return false;
  }
  // The tag must end right after the version, so trailing characters make it invalid.
  return *rest == 0;
}

bool RecordFormat::addRecordFormat(std::map<std::string, std::string>& tags, RecordType recordType,
                                   uint32_t formatVersion, const RecordFormat& format,
                                   const std::vector<const DataLayout*>& layouts) {
  // The tags are written before the checks below, so they are in the map even when the function
  // returns false. Entries with the same key are replaced.
  tags[getRecordFormatTagName(recordType, formatVersion)] = format.asString();
  for (size_t i = 0; i < layouts.size(); ++i) {
    // A layout's position in the vector is its block index, so blocks that have no layout are
    // represented by null entries.
    if (layouts[i] != nullptr) {
      tags[getDataLayoutTagName(recordType, formatVersion, i)] = layouts[i]->asJson(JsonFormatProfileSpec{});
    }
  }
  bool ok = true;
  const size_t used = format.getUsedBlocksCount();
  // Runs to the larger of the two counts so that layouts beyond the last used block are examined
  // and reported too.
  for (size_t j = 0; j < std::max(used, layouts.size()); ++j) {
    const bool hasLayout = j < layouts.size() && layouts[j] != nullptr;
    if (j < used && format.getContentBlock(j).getContentType() == ContentType::DATA_LAYOUT) {
      if (!hasLayout) {
        PINDLE_LOG_ERROR(kChannel, "Missing DataLayout definition for Type:{}, FormatVersion:{}, Block #{}",
                         toString(recordType), formatVersion, j);
        ok = false;
      }
    } else if (hasLayout) {
      PINDLE_LOG_ERROR(kChannel,
                       "DataLayout definition provided from non-DataLayout block. Type: {}, FormatVersion:{}, "
                       "Layout definition index:{}",
                       toString(recordType), formatVersion, j);
      ok = false;
    }
  }
  return ok;
}

void RecordFormat::getRecordFormats(const std::map<std::string, std::string>& tags,
                                    std::map<std::pair<RecordType, uint32_t>, RecordFormat>& outFormats) {
  for (const auto& [name, value] : tags) {
    RecordType type{};
    uint32_t version = 0;
    if (parseRecordFormatTagName(name, type, version)) {
      // outFormats isn't cleared, so formats already in it stay unless a tag has the same type and
      // version, in which case set() replaces the blocks.
      outFormats[{type, version}].set(value);
    }
  }
}

std::unique_ptr<DataLayout> RecordFormat::getDataLayout(const std::map<std::string, std::string>& tags,
                                                        const ContentBlockId& blockId) {
  auto found = tags.find(getDataLayoutTagName(blockId.recordType, blockId.formatVersion, blockId.blockIndex));
  // A missing layout is an ordinary outcome, returned as null without a message; callers have to
  // test for it.
  if (found == tags.end()) {
    return nullptr;
  }
  return DataLayout::makeFromJson(found->second);
}

}  // namespace ktq
