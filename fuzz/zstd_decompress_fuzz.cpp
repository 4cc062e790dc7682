// One-shot decoding of arbitrary bytes: every input either decodes or is
// refused with an error code; the output never goes past its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zstd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ZSTD_DCtx* const dctx = ZSTD_createDCtx();
  // Room as the header announces, within bounds, else a fixed amount.
  std::size_t capacity = 64 * 1024;
  const unsigned long long announced = ZSTD_getFrameContentSize(data, size);
  if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != ZSTD_CONTENTSIZE_ERROR && announced <= (1u << 20)) {
    capacity = static_cast<std::size_t>(announced);
  }
  std::vector<std::uint8_t> output(capacity + 1);
  const std::size_t result = ZSTD_decompressDCtx(dctx, output.data(), capacity, data, size);
  if (!ZSTD_isError(result) && result > capacity) std::abort();
  ZSTD_findFrameCompressedSize(data, size);
  return 0;
}
