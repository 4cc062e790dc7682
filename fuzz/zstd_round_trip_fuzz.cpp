// Compression and decompression of arbitrary bytes give back those bytes, at
// the level and in the mode (one shot, or streamed with or without the size
// announced) the first byte chooses. Levels stop at 12: higher ones clear
// tables of tens of megabytes for every input and only slow the search.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zstd.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static ZSTD_CCtx* const cctx = ZSTD_createCCtx();
  static ZSTD_DCtx* const dctx = ZSTD_createDCtx();
  const int level = (data[0] % 16) - 3;  // -3 .. 12
  const bool streamed = (data[0] & 0x80) != 0;
  const bool pledged = (data[0] & 0x40) != 0;
  ++data;
  --size;

  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  check(!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)));
  check(!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)));
  std::vector<std::uint8_t> compressed(ZSTD_compressBound(size));
  std::size_t compressedSize = 0;
  if (!streamed) {
    compressedSize = ZSTD_compress2(cctx, compressed.data(), compressed.size(), data, size);
    check(!ZSTD_isError(compressedSize));
  } else {
    // Input in pieces of up to 1000 bytes, then the end of the frame.
    if (pledged) check(!ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, size)));
    std::size_t offered = 0;
    ZSTD_outBuffer out{compressed.data(), compressed.size(), 0};
    for (;;) {
      const std::size_t chunk = size - offered < 1000 ? size - offered : 1000;
      const bool last = offered + chunk == size;
      ZSTD_inBuffer in{data + offered, chunk, 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      check(!ZSTD_isError(left));
      offered += in.pos;
      if (last && in.pos == in.size && left == 0) break;
      check(out.pos < out.size);
    }
    compressedSize = out.pos;
  }
  check(compressedSize <= compressed.size());

  std::vector<std::uint8_t> decoded(size + 1);
  const std::size_t decodedSize = ZSTD_decompressDCtx(dctx, decoded.data(), decoded.size(), compressed.data(),
                                                      compressedSize);
  check(!ZSTD_isError(decodedSize));
  check(decodedSize == size);
  check(size == 0 || std::memcmp(decoded.data(), data, size) == 0);
  return 0;
}
