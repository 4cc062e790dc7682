// Dictionaries on arbitrary bytes: the first byte picks the level and the
// search, the next two the dictionary's length; the dictionary comes next and
// the data after it. A compression context refuses a dictionary (at load or
// at the first compression) exactly when a prepared dictionary cannot be made
// of it, and then calls it corrupted; a frame made with a dictionary decodes
// with that dictionary to the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zstd.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static ZSTD_CCtx* const cctx = ZSTD_createCCtx();
  static ZSTD_DCtx* const dctx = ZSTD_createDCtx();
  const int level = (data[0] % 12) - 2;  // -2 .. 9
  const bool dedicated = (data[0] & 0x80) != 0;
  const std::size_t dictSize = std::min<std::size_t>(data[1] | (std::size_t{data[2]} << 8), size - 3);
  const std::uint8_t* dict = data + 3;
  const std::uint8_t* src = dict + dictSize;
  const std::size_t srcSize = size - 3 - dictSize;

  ZSTD_CDict* const prepared = ZSTD_createCDict(dict, dictSize, level);

  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  check(!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)));
  check(!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableDedicatedDictSearch, dedicated ? 1 : 0)));
  check(!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)));
  const std::size_t loaded = ZSTD_CCtx_loadDictionary(cctx, dict, dictSize);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(srcSize));
  std::size_t frameSize = loaded;
  if (!ZSTD_isError(loaded)) {
    frameSize = ZSTD_compress2(cctx, frame.data(), frame.size(), src, srcSize);
  }
  if (ZSTD_isError(frameSize)) {
    check(ZSTD_getErrorCode(frameSize) == ZSTD_ErrorCode::dictionaryCorrupted);
    check(prepared == nullptr);
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    return 0;
  }
  check(prepared != nullptr);
  ZSTD_freeCDict(prepared);

  check(!ZSTD_isError(ZSTD_DCtx_loadDictionary(dctx, dict, dictSize)));
  std::vector<std::uint8_t> back(srcSize + 1);
  const std::size_t backSize = ZSTD_decompressDCtx(dctx, back.data(), back.size(), frame.data(), frameSize);
  check(!ZSTD_isError(backSize) && backSize == srcSize);
  check(srcSize == 0 || std::equal(src, src + srcSize, back.begin()));
  return 0;
}
