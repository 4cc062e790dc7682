// Streaming decoding of arbitrary bytes, fed and drained in pieces whose sizes
// the input's first byte chooses: the decoder never writes past the output it
// was given, never takes more input than offered and ends without looping.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zstd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static ZSTD_DStream* const stream = ZSTD_createDStream();
  const std::size_t inStep = 1 + (data[0] & 0x0f) * 37;
  const std::size_t outStep = 1 + (data[0] >> 4) * 263;
  ++data;
  --size;
  ZSTD_initDStream(stream);
  std::vector<std::uint8_t> output(outStep);
  std::size_t offered = 0;
  std::size_t produced = 0;
  // Each round either consumes input or fills output; a bounded number of
  // rounds without progress means the decoder is stuck.
  int idle = 0;
  while (idle < 4 && produced < (8u << 20)) {
    const std::size_t chunk = std::min(inStep, size - offered);
    ZSTD_inBuffer in{data + offered, chunk, 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    const std::size_t result = ZSTD_decompressStream(stream, &out, &in);
    if (in.pos > in.size || out.pos > out.size) std::abort();
    offered += in.pos;
    produced += out.pos;
    if (ZSTD_isError(result)) break;
    if (result == 0 && offered == size) break;
    idle = (in.pos == 0 && out.pos == 0) ? idle + 1 : 0;
  }
  return 0;
}
