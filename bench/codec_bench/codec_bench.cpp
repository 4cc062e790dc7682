// codec_bench: compresses and decompresses a generated mixed corpus with our
// Zstandard codec at levels 1 and 3, with LZ4 (frame format) and with zlib,
// and prints for each the ratio, compression and decompression speed, next
// to memcpy's speed as the ceiling. Every round trip is checked.
//
// Usage: codec_bench [corpus MiB (default 64)] [repetitions (default 3)]
#include "corpus.h"
#include "zstd.h"

#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "codec_bench: %s\n", what.c_str());
    std::exit(1);
}

// Best time of `repetitions` runs, in seconds.
double bestOf(int repetitions, const std::function<void()>& run)
{
    double best = 1e30;
    for (int i = 0; i < repetitions; i++) {
        const auto t0 = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Buffers are allocated (and touched) by the caller outside the timed
// region: the figures are the codecs' own work, not page faults.
struct Codec {
    std::string name;
    std::function<size_t(size_t srcSize)> bound;
    std::function<size_t(const Bytes& src, Bytes& dst)> compress; // returns the compressed size
    std::function<void(const uint8_t* frame, size_t size, Bytes& out)> decompress; // out is pre-sized
};

Codec zstdCodec(int level)
{
    Codec c;
    c.name = "zstd level " + std::to_string(level);
    c.bound = [](size_t n) { return ZSTD_compressBound(n); };
    c.compress = [level](const Bytes& src, Bytes& dst) {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
        const size_t n = ZSTD_compress2(cctx, dst.data(), dst.size(), src.data(), src.size());
        ZSTD_freeCCtx(cctx);
        if (ZSTD_isError(n)) fail(std::string("zstd compression: ") + ZSTD_getErrorName(n));
        return n;
    };
    c.decompress = [](const uint8_t* frame, size_t size, Bytes& out) {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame, size);
        ZSTD_freeDCtx(dctx);
        if (ZSTD_isError(n) || n != out.size()) fail(std::string("zstd decompression: ") + ZSTD_getErrorName(n));
    };
    return c;
}

// The same frames through the streaming decoder with 128 KiB buffers, as the
// recording library reads them.
Codec zstdStreamingDecoder(int level)
{
    Codec c = zstdCodec(level);
    c.name += " (streaming decoder)";
    c.decompress = [](const uint8_t* frame, size_t size, Bytes& out) {
        ZSTD_DStream* zds = ZSTD_createDStream();
        ZSTD_initDStream(zds);
        size_t inPos = 0, outPos = 0;
        for (;;) {
            ZSTD_inBuffer in{frame, std::min(size, inPos + (size_t(128) << 10)), inPos};
            ZSTD_outBuffer o{out.data() + outPos, std::min(out.size() - outPos, size_t(128) << 10), 0};
            const size_t r = ZSTD_decompressStream(zds, &o, &in);
            if (ZSTD_isError(r)) fail(std::string("zstd streaming decompression: ") + ZSTD_getErrorName(r));
            inPos = in.pos;
            outPos += o.pos;
            if (r == 0) break;
        }
        ZSTD_freeDStream(zds);
        if (outPos != out.size()) fail("zstd streaming decompression: short output");
    };
    return c;
}

Codec lz4Codec()
{
    Codec c;
    c.name = "lz4 (frame, default)";
    c.bound = [](size_t n) { return LZ4F_compressFrameBound(n, nullptr); };
    c.compress = [](const Bytes& src, Bytes& dst) {
        const size_t n = LZ4F_compressFrame(dst.data(), dst.size(), src.data(), src.size(), nullptr);
        if (LZ4F_isError(n)) fail(std::string("lz4 compression: ") + LZ4F_getErrorName(n));
        return n;
    };
    c.decompress = [](const uint8_t* frame, size_t size, Bytes& out) {
        LZ4F_dctx* dctx = nullptr;
        if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) fail("lz4 context");
        size_t inPos = 0, outPos = 0;
        for (;;) {
            size_t inSize = size - inPos;
            size_t outSize = out.size() - outPos;
            const size_t r = LZ4F_decompress(dctx, out.data() + outPos, &outSize, frame + inPos, &inSize, nullptr);
            if (LZ4F_isError(r)) fail(std::string("lz4 decompression: ") + LZ4F_getErrorName(r));
            inPos += inSize;
            outPos += outSize;
            if (r == 0) break;
            if (inSize == 0 && outSize == 0) fail("lz4 decompression: no progress");
        }
        LZ4F_freeDecompressionContext(dctx);
        if (outPos != out.size()) fail("lz4 decompression: short output");
    };
    return c;
}

Codec zlibCodec(int level)
{
    Codec c;
    c.name = "zlib level " + std::to_string(level);
    c.bound = [](size_t n) { return size_t(compressBound(uLong(n))); };
    c.compress = [level](const Bytes& src, Bytes& dst) {
        uLongf n = uLongf(dst.size());
        if (compress2(dst.data(), &n, src.data(), uLong(src.size()), level) != Z_OK) fail("zlib compression");
        return size_t(n);
    };
    c.decompress = [](const uint8_t* frame, size_t size, Bytes& out) {
        uLongf n = uLongf(out.size());
        if (uncompress(out.data(), &n, frame, uLong(size)) != Z_OK || n != out.size())
            fail("zlib decompression");
    };
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 64;
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const Bytes corpus = zstd_test::makeCorpus(zstd_test::CorpusKind::mixed, mib << 20, 2024);
    const double mb = double(corpus.size()) / 1e6;

    std::printf("corpus: %zu bytes of generated mixed data (text, binary records, runs, random); best of %d runs\n",
                corpus.size(), repetitions);
    {
        Bytes copy(corpus.size(), 1);
        const double t = bestOf(repetitions, [&] { std::memcpy(copy.data(), corpus.data(), corpus.size()); });
        if (copy != corpus) fail("memcpy");
        std::printf("memcpy: %.0f MB/s (the ceiling)\n\n", mb / t);
    }

    std::printf("%-36s %8s %14s %16s\n", "codec", "ratio", "compress MB/s", "decompress MB/s");
    const std::vector<Codec> codecs = {zstdCodec(1), zstdCodec(3), zstdStreamingDecoder(1), lz4Codec(), zlibCodec(1),
                                       zlibCodec(6)};
    for (const Codec& codec : codecs) {
        Bytes compressed(codec.bound(corpus.size()), 1); // allocated and touched before timing
        Bytes restored(corpus.size(), 1);
        size_t cSize = 0;
        const double tc = bestOf(repetitions, [&] { cSize = codec.compress(corpus, compressed); });
        const double td = bestOf(repetitions, [&] { codec.decompress(compressed.data(), cSize, restored); });
        if (restored != corpus) fail(codec.name + ": round trip differs");
        std::printf("%-36s %8.3f %14.1f %16.1f\n", codec.name.c_str(), double(corpus.size()) / double(cSize), mb / tc,
                    mb / td);
    }
    return 0;
}
