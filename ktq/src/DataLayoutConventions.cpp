/*
 * Derives the content block of an image from the fields of a data layout. Width and height must be
 * present and nonzero, the pixel format may be deduced from the pixel size, and the base spec
 * selects between raw and video handling.
 */
#include "ktq/DataLayoutConventions.h"

namespace ktq::datalayout_conventions {

namespace {

// The field's value when it can be read, else 0.
template <typename T>
T valueOrZero(const DataPieceValue<T>& field) {
  // The result of get() decides, so whatever a failed call leaves in value is ignored.
  T value{};
  return field.get(value) ? value : T{};
}

}  // namespace

ContentBlock ImageSpec::getImageContentBlock(const ImageContentBlockSpec& base, size_t blockSize) {
  const ContentBlock empty(ContentType::EMPTY, ContentBlock::kSizeUnknown);
  const uint32_t w = valueOrZero(width);
  const uint32_t h = valueOrZero(height);
  if (w == 0 || h == 0) {
    return empty;
  }
  PixelFormat format = PixelFormat::UNDEFINED;
  uint32_t rawFormat = 0;
  if (pixelFormat.DataPieceValue<uint32_t>::get(rawFormat)) {
    // Only the low byte counts, so 258 is taken as 2. A number outside the enum leaves the format
    // undefined, which leads to the deduction below.
    const auto narrow = static_cast<uint8_t>(rawFormat);
    if (narrow >= 1 && narrow < static_cast<uint8_t>(PixelFormat::COUNT)) {
      format = static_cast<PixelFormat>(narrow);
    }
  }
  if (format == PixelFormat::UNDEFINED) {
    uint32_t bytes = valueOrZero(bytesPerPixel);
    if (bytes == 0) {
      bytes = valueOrZero(bytesPerPixel8);
    }
    switch (bytes) {
      case 1: format = PixelFormat::GREY8; break;
      case 3: format = PixelFormat::RGB8; break;
      case 4: format = PixelFormat::DEPTH32F; break;
      case 8: format = PixelFormat::SCALAR64F; break;
      default: return empty;
    }
  }
  const uint32_t rowStride = valueOrZero(stride);
  const uint32_t rowStride2 = valueOrZero(stride2);
  if (base.getImageFormat() == ImageFormat::RAW) {
    return ContentBlock(format, w, h, rowStride, rowStride2);
  }
  // A video block needs a known size; without one the result is the empty block.
  if (base.getImageFormat() == ImageFormat::VIDEO && blockSize != ContentBlock::kSizeUnknown) {
    std::string codec;
    if (!codecName.get(codec) || codec.empty()) {
      codec = base.getCodecName();
    }
    uint8_t quality = ImageContentBlockSpec::kQualityUndefined;
    uint32_t layoutQuality = 0;
    // Again the low byte counts: 356 gives quality 100, while 357 gives 101 and falls back to the
    // base spec.
    if (codecQuality.get(layoutQuality) && layoutQuality % 256 <= 100) {
      quality = static_cast<uint8_t>(layoutQuality % 256);
    } else if (base.getCodecQuality() <= 100) {
      quality = base.getCodecQuality();
    }
    return ContentBlock(ImageContentBlockSpec(codec, quality, format, w, h, rowStride, rowStride2), blockSize);
  }
  return empty;
}

}  // namespace ktq::datalayout_conventions
