#pragma once

// The image blocks of a recording's colour stream, as a stream player keeps
// them while the recording is read: each image's size and bytes, in the
// order they were written.

#include <cstdint>
#include <utility>
#include <vector>

#include "ktq/RecordFormatStreamPlayer.h"

namespace tessaly::test {

class RecordedImages : public ktq::RecordFormatStreamPlayer {
 public:
  struct Image {
    std::uint32_t width, height;
    std::vector<std::uint8_t> bytes;
  };

  bool onImageRead(const ktq::CurrentRecord& record, size_t, const ktq::ContentBlock& block) override {
    Image image{block.image().getWidth(), block.image().getHeight(), {}};
    image.bytes.resize(block.getBlockSize());
    ktq::DataReference reference(image.bytes.data(), static_cast<std::uint32_t>(image.bytes.size()));
    std::uint32_t readSize = 0;
    record.reader->read(reference, readSize);
    images.push_back(std::move(image));
    return true;
  }

  std::vector<Image> images;
};

}  // namespace tessaly::test
