#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pentol/src/rhi/image.h"
#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi {

// Vertex, index, uniform, storage, indirect and staging data.
class Buffer : public BindableResource, public ObjectWithName {
 public:
  struct Usage {
    bool uniform = false;
    bool index = false;
    bool vertex = false;
    bool storage = false;
    bool hostAccess = false;
    bool segmented = false;
    bool indirect = false;
  };

  // Byte positions [bottom, top); a top of all ones means the end.
  struct Region {
    static constexpr std::uint64_t kEnd = ~std::uint64_t{0};
    std::uint64_t bottom = 0;
    std::uint64_t top = kEnd;
  };

  // A mapped range; regions given to it are relative to its start.
  class Mapping {
   public:
    virtual ~Mapping() = default;
    // Makes host writes visible to the device (nothing for coherent memory).
    virtual void flush(const Region& region) const = 0;
    // Makes device writes visible to the host (nothing for coherent memory).
    virtual void invalidate(const Region& region) const = 0;

    void* address = nullptr;  // the first byte of the mapped region
  };

  // Marks the current segment committed and advances to the next one.
  virtual void commitSegment() = 0;
  virtual Region currentSegment() const = 0;
  virtual std::unique_ptr<Mapping> map(const Region& region) = 0;
  virtual void copyTo(Commands* commands, const std::shared_ptr<Buffer>& destination,
                      const Region& source, std::uint64_t destinationOffset) = 0;
  virtual void copyToImage(Commands* commands, const std::shared_ptr<Image>& image,
                           const BufferImageCopyRange* ranges, std::size_t count) = 0;
  virtual void fill(Commands* commands, std::uint32_t value, const Region& region) = 0;
  // The segment size (the whole size of an unsegmented buffer).
  virtual std::uint64_t size() const = 0;
  virtual void insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier,
                                   const Region& region) = 0;
};

}  // namespace vexa::pentol::rhi
