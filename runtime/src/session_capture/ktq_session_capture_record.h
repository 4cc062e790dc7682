#pragma once

// The data layouts of the session-capture streams: configuration and data
// records of the colour, snapshot, action, reference-space and view streams.
// The writing side (the streams) and the reading side (the stream readers)
// declare the same classes, so field labels, kinds and sizes match.

#include <cstdint>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "ktq/DataSource.h"
#include "ktq/GeometryTypes.h"
#include "ktq/RecordFormat.h"

namespace ktq::session_capture {

struct FrameStreamConfig : public ktq::AutoDataLayout {
  ktq::DataPieceValue<unsigned int> imageWidth{"image_width"};
  ktq::DataPieceValue<unsigned int> imageHeight{"image_height"};
  ktq::DataPieceEnum<ktq::PixelFormat, unsigned int> imagePixelFormat{"image_pixel_format"};
  ktq::AutoDataLayoutEnd end;
};

struct FrameStreamData : public ktq::AutoDataLayout {
  ktq::DataPieceValue<uint64_t> frameIndex{"frame_index"};
  ktq::AutoDataLayoutEnd end;
};

struct SnapshotStreamConfig : public ktq::AutoDataLayout {
  ktq::AutoDataLayoutEnd end;
};

struct ActionStreamConfig : public ktq::AutoDataLayout {
  enum class Type : unsigned char { Bool = 0, Float = 1, Vector2f = 2, Posef = 3 };

  ktq::DataPieceString name{"name"};
  ktq::DataPieceString subactionPath{"subactionPath"};
  ktq::DataPieceEnum<Type, unsigned char> type{"type"};
  ktq::AutoDataLayoutEnd end;
};

struct Int32ActionStreamData : public ktq::AutoDataLayout {
  ktq::DataPieceValue<int> iValue{"iValue"};
  ktq::AutoDataLayoutEnd end;
};

struct FloatActionStreamData : public ktq::AutoDataLayout {
  ktq::DataPieceValue<float> fValue{"fValue"};
  ktq::AutoDataLayoutEnd end;
};

struct Vector2fActionStreamData : public ktq::AutoDataLayout {
  ktq::DataPieceValue<ktq::PointND<float, 2>> value{"value"};
  ktq::AutoDataLayoutEnd end;
};

struct PosefActionStreamData : public ktq::AutoDataLayout {
  ktq::DataPieceValue<ktq::PointND<float, 3>> position{"position"};
  ktq::DataPieceValue<ktq::PointND<float, 4>> orientation{"orientation"};
  ktq::AutoDataLayoutEnd end;
};

struct ReferenceStreamConfig : public ktq::AutoDataLayout {
  ktq::DataPieceValue<unsigned int> type{"type"};
  ktq::DataPieceValue<unsigned int> id{"id"};
  ktq::AutoDataLayoutEnd end;
};

struct ViewStreamConfig : public ktq::AutoDataLayout {
  ktq::DataPieceValue<unsigned int> id{"id"};
  ktq::AutoDataLayoutEnd end;
};

// Copies an image row by row into a record's buffer: `rowBytes` bytes of each
// of `rowCount` rows, the rows `rowStride` bytes apart in the source.
class ColorStreamChunk : public ktq::DataSourceChunk {
 public:
  ColorStreamChunk(const void* data, uint64_t rowCount, uint64_t rowBytes, uint64_t rowStride)
      : ktq::DataSourceChunk(data, rowCount * rowBytes), source_(static_cast<const uint8_t*>(data)),
        rowCount_(rowCount), rowBytes_(rowBytes), rowStride_(rowStride) {}

  void fillAndAdvanceBuffer(uint8_t*& buffer) const override;

 private:
  const uint8_t* source_;
  uint64_t rowCount_;
  uint64_t rowBytes_;
  uint64_t rowStride_;
};

}  // namespace ktq::session_capture
