// Layout fields with conventional labels and types that complete image and
// audio blocks whose record format leaves their geometry or size open.
#pragma once

#include <string>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "ktq/RecordFormat.h"

namespace ktq::datalayout_conventions {

// Image geometry, in the layout before an image block or in the configuration.
class ImageSpec : public AutoDataLayout {
 public:
  ~ImageSpec() override = default;

  DataPieceValue<uint32_t> width{"image_width"};
  DataPieceValue<uint32_t> height{"image_height"};
  DataPieceValue<uint32_t> stride{"image_stride"};
  DataPieceValue<uint32_t> stride2{"image_stride_2"};
  DataPieceEnum<PixelFormat, uint32_t> pixelFormat{"image_pixel_format"};
  DataPieceString codecName{"image_codec_name"};
  DataPieceValue<uint32_t> codecQuality{"image_codec_quality"};
  DataPieceValue<uint32_t> bytesPerPixel{"image_bytes_per_pixel"};
  DataPieceValue<uint8_t> bytesPerPixel8{"image_bytes_per_pixel"};

  // The image block the mapped fields and `base` describe together, or an
  // empty block of unknown size when they describe none.
  ContentBlock getImageContentBlock(const ImageContentBlockSpec& base, size_t blockSize);

  AutoDataLayoutEnd endLayout;
};

// Audio parameters.
class AudioSpec : public AutoDataLayout {
 public:
  ~AudioSpec() override = default;

  DataPieceEnum<AudioFormat, uint8_t> audioFormat{"audio_format"};
  DataPieceEnum<AudioSampleFormat, uint8_t> sampleType{"audio_sample_format"};
  DataPieceValue<uint8_t> sampleFrameStride{"audio_sample_stride"};
  DataPieceValue<uint8_t> channelCount{"audio_channel_count"};
  DataPieceValue<uint32_t> sampleRate{"audio_sample_rate"};
  DataPieceValue<uint32_t> sampleCount{"audio_sample_count"};
  DataPieceValue<uint8_t> stereoPairCount{"audio_stereo_pair_count"};

  AutoDataLayoutEnd endLayout;
};

// What the next block holds.
class NextContentBlockSpec : public AutoDataLayout {
 public:
  ~NextContentBlockSpec() override = default;

  DataPieceValue<uint32_t> nextContentBlockSize{"next_content_block_size"};
  DataPieceValue<uint32_t> nextAudioContentBlockSampleCount{"audio_sample_count"};

  AutoDataLayoutEnd endLayout;
};

// Key-frame data of a video frame.
class VideoFrameSpec : public AutoDataLayout {
 public:
  ~VideoFrameSpec() override = default;

  DataPieceValue<double> keyFrameTimestamp{"image_key_frame_timestamp"};
  DataPieceValue<uint32_t> keyFrameIndex{"image_key_frame_index"};

  AutoDataLayoutEnd endLayout;
};

}  // namespace ktq::datalayout_conventions
