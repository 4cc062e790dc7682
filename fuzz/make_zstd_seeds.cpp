// Writes the Zstandard decoders' seed inputs with our own compressor:
//   make_zstd_seeds <corpus/zstd_decompress_fuzz> <corpus/zstd_stream_fuzz>
// Frames of text, a run of one byte (RLE blocks), noise (raw blocks), an empty
// frame, a skippable frame before a frame, two frames, with and without
// checksums; the streaming seeds start with the byte that picks piece sizes.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "zstd.h"

namespace {

std::string frame(const std::string& input, int level, bool checksum, bool streamed) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string output(ZSTD_compressBound(input.size()) + 64, '\0');
  std::size_t size = 0;
  if (!streamed) {
    size = ZSTD_compress2(cctx, output.data(), output.size(), input.data(), input.size());
  } else {
    // Streamed frames carry no content size in their header.
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::size_t left = 0;
    do {
      left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    } while (left != 0 && !ZSTD_isError(left));
    size = ZSTD_isError(left) ? left : out.pos;
  }
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(size)) {
    std::fprintf(stderr, "make_zstd_seeds: %s\n", ZSTD_getErrorName(size));
    std::exit(1);
  }
  output.resize(size);
  return output;
}

void write(const std::string& folder, const char* name, const std::string& data) {
  const std::string path = folder + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data.data(), 1, data.size(), file) != data.size() || std::fclose(file) != 0) {
    std::fprintf(stderr, "make_zstd_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_zstd_seeds <decompress-seed-folder> <stream-seed-folder>\n");
    return 2;
  }
  std::string text;
  for (int i = 0; i < 300; ++i) text += "the quick brown fox " + std::to_string(i * 7) + " jumps\n";
  const std::string run(5000, 'z');
  std::mt19937 random(7);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string mixed = text.substr(0, 1500) + noise.substr(0, 500) + run.substr(0, 700);
  const std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00skip", 12);

  const std::string oneShot = argv[1];
  write(oneShot, "text_level3", frame(text, 3, false, false));
  write(oneShot, "text_level19_checksum", frame(text, 19, true, false));
  write(oneShot, "rle", frame(run, 1, false, false));
  write(oneShot, "noise_raw", frame(noise, 1, true, false));
  write(oneShot, "empty", frame("", 3, false, false));
  write(oneShot, "skippable_then_frame", skippable + frame(mixed, 5, false, false));
  write(oneShot, "two_frames", frame(text.substr(0, 100), 1, false, false) + frame(mixed, -2, true, false));

  // Streaming seeds: the first byte picks the input and output piece sizes.
  const std::string streamed = argv[2];
  write(streamed, "text_streamed_small_pieces", std::string(1, '\x21') + frame(text, 3, true, true));
  write(streamed, "mixed_streamed", std::string(1, '\xf3') + frame(mixed, 7, false, true));
  write(streamed, "rle_one_byte_pieces", std::string(1, '\x00') + frame(run, 1, false, true));
  write(streamed, "two_frames", std::string(1, '\x5a') + frame(noise, 1, false, false) + frame(text, 12, true, false));
  return 0;
}
