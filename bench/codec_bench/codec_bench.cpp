// codec_bench: compresses and decompresses a generated mixed corpus with our
// Zstandard codec at levels -5, -1 and 1 to 19, with zlib 1/6/9, LZ4 (frame
// format) and xz -6 (liblzma), and prints for each the ratio, compression and
// decompression speed, next to memcpy's speed as the ceiling; then pass/fail
// lines for the codec's goals and the worker-thread scaling at levels 3 and
// 19. Every round trip is checked. Slow codecs (levels 16 and above, xz)
// compress once; decompression, quick for every codec, always takes the best
// of at least five runs so that one run slowed by a busy machine does not
// stand for a level. Each codec keeps one compression context for all its runs.
// The worker rows also print the process CPU time of their fastest run and
// the cores it kept busy on average (CPU time / wall time), and the machine's
// load average is printed beside them: on a loaded machine the workers get
// fewer cores than they ask for, which the wall-clock goal cannot tell from
// a fault of their own. The worker rows of a level take turns run by run, so
// that a busy spell of the machine falls on all of them alike. At level 19,
// whose own rule cuts this corpus into two jobs, further rows (named as set
// by the bench) give each worker a job, and then also a shorter overlap; they
// print what that costs in ratio.
//
// A second corpus of real files from this machine (C and C++ headers, package
// documentation and shared libraries, read in path order; already compressed
// files are left out) is then compressed by our levels 1, 3, 9 and 19, zlib
// -6 and xz -6, with the same two ratio goals: the generated corpus draws
// words independently and packs floats into records, which favours zlib's
// deep search and xz's context-coded literals over this codec's design, while
// the real files show how the codecs compare on everyday data. Its size and
// make-up are printed, as they depend on what the machine has installed.
//
// Usage: codec_bench [corpus MiB (default 64)] [repetitions (default 3)]
// The environment variable CODEC_BENCH_SECTIONS (default "generated,workers,real")
// picks the sections to run.
#include "corpus.h"
#include "zstd.h"

#include <lz4frame.h>
#include <lzma.h>
#include <thread>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/best_of.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "codec_bench: %s\n", what.c_str());
    std::exit(1);
}

using bench::bestOf;

// Buffers are allocated (and touched) by the caller outside the timed
// region: the figures are the codecs' own work, not page faults.
struct Codec {
    std::string name;
    std::function<size_t(size_t srcSize)> bound;
    std::function<size_t(const Bytes& src, Bytes& dst)> compress; // returns the compressed size
    std::function<void(const uint8_t* frame, size_t size, Bytes& out)> decompress; // out is pre-sized
};

Codec zstdCodec(int level, int workers = 0, size_t jobSize = 0, int overlapLog = 0)
{
    Codec c;
    c.name = "zstd level " + std::to_string(level) + (workers ? " (" + std::to_string(workers) + " workers)" : "");
    c.bound = [](size_t n) { return ZSTD_compressBound(n); };
    // One context per codec, reused from run to run as a compressing thread
    // keeps its own: with workers it holds the pool, the shared input buffer
    // and the jobs' buffers, which the first run allocates and touches.
    std::shared_ptr<ZSTD_CCtx> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers);
    if (jobSize) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, int(jobSize));
    if (overlapLog) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_overlapLog, overlapLog);
    c.compress = [cctx](const Bytes& src, Bytes& dst) {
        const size_t n = ZSTD_compress2(cctx.get(), dst.data(), dst.size(), src.data(), src.size());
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

Codec xzCodec(uint32_t preset)
{
    Codec c;
    c.name = "xz -" + std::to_string(preset);
    c.bound = [](size_t n) { return lzma_stream_buffer_bound(n); };
    c.compress = [preset](const Bytes& src, Bytes& dst) {
        size_t pos = 0;
        if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, src.data(), src.size(), dst.data(), &pos,
                                    dst.size()) != LZMA_OK)
            fail("xz compression");
        return pos;
    };
    c.decompress = [](const uint8_t* frame, size_t size, Bytes& out) {
        uint64_t memlimit = UINT64_MAX;
        size_t inPos = 0, outPos = 0;
        if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, frame, &inPos, size, out.data(), &outPos, out.size()) !=
                LZMA_OK ||
            outPos != out.size())
            fail("xz decompression");
    };
    return c;
}

// Process CPU time in seconds (all threads).
double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The first field of /proc/loadavg (runnable threads over the last minute).
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? "?" : first;
}

// Real files under `root` in path order, up to `budget` bytes and at most
// `perFile` bytes of each (the first ones), skipping compressed formats and
// symbolic links; `keep` filters by file name.
void appendRealFiles(Bytes& out, const std::string& root, size_t budget, size_t perFile,
                     const std::function<bool(const std::string&)>& keep)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        static const char* const kPacked[] = {".gz", ".xz", ".bz2", ".lz4", ".lzma", ".zip", ".png",
                                              ".jpg", ".jpeg", ".gif", ".woff", ".woff2", ".jar"};
        bool packed = false;
        for (const char* ext : kPacked)
            packed = packed || (name.size() > std::strlen(ext) && name.ends_with(ext));
        if (!packed && keep(name)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    const size_t limit = out.size() + budget;
    for (const fs::path& file : files) {
        if (out.size() >= limit) break;
        std::ifstream in(file, std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        data.resize(std::min({data.size(), perFile, limit - out.size()}));
        out.insert(out.end(), data.begin(), data.end());
    }
}

// The real-file corpus: about `size` bytes, three eighths headers, a quarter
// documentation, three eighths shared libraries. Nothing of another
// Zstandard implementation is read: names mentioning it are skipped.
Bytes makeRealCorpus(size_t size, std::string& makeUp)
{
    auto notCodec = [](const std::string& name) {
        return name.find("zstd") == std::string::npos && name.find("zdict") == std::string::npos;
    };
    Bytes out;
    out.reserve(size);
    appendRealFiles(out, "/usr/include", size / 8 * 3, size, notCodec);
    const size_t headers = out.size();
    appendRealFiles(out, "/usr/share/doc", size / 4, size_t(1) << 20, notCodec);
    const size_t docs = out.size() - headers;
    appendRealFiles(out, "/usr/lib/x86_64-linux-gnu", size - out.size(), size_t(2) << 20, [&](const std::string& name) {
        return notCodec(name) && name.find(".so") != std::string::npos && name.find("lib") == 0;
    });
    makeUp = std::to_string(headers) + " bytes of /usr/include, " + std::to_string(docs) +
             " of /usr/share/doc, " + std::to_string(out.size() - headers - docs) + " of shared libraries";
    return out;
}

// Decompression runs per codec at the least (see the top of the file).
constexpr int kMinDecompressRuns = 5;

struct Figures {
    double ratio;
    double compressMBs;
    double decompressMBs;
};

} // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 64;
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const Bytes corpus = zstd_test::makeCorpus(zstd_test::CorpusKind::mixed, mib << 20, 2024);
    const double mb = double(corpus.size()) / 1e6;
    const char* sectionsEnv = std::getenv("CODEC_BENCH_SECTIONS");
    const std::string sections = sectionsEnv ? sectionsEnv : "generated,workers,real";
    auto wants = [&](const char* section) { return sections.find(section) != std::string::npos; };

    std::printf("corpus: %zu bytes of generated mixed data (text, binary records, runs, random); best of %d runs\n",
                corpus.size(), repetitions);
    {
        Bytes copy(corpus.size(), 1);
        const double t = bestOf(repetitions, [&] { std::memcpy(copy.data(), corpus.data(), corpus.size()); });
        if (copy != corpus) fail("memcpy");
        std::printf("memcpy: %.0f MB/s (the ceiling)\n\n", mb / t);
    }

    auto measureOn = [&](const Bytes& data, const Codec& codec, int reps) {
        const double dataMB = double(data.size()) / 1e6;
        Bytes compressed(codec.bound(data.size()), 1); // allocated and touched before timing
        Bytes restored(data.size(), 1);
        size_t cSize = 0;
        const double tc = bestOf(reps, [&] { cSize = codec.compress(data, compressed); });
        const double td = bestOf(std::max(reps, kMinDecompressRuns),
                                 [&] { codec.decompress(compressed.data(), cSize, restored); });
        if (restored != data) fail(codec.name + ": round trip differs");
        const Figures f{double(data.size()) / double(cSize), dataMB / tc, dataMB / td};
        std::printf("%-36s %8.3f %14.1f %16.1f\n", codec.name.c_str(), f.ratio, f.compressMBs, f.decompressMBs);
        std::fflush(stdout);
        return f;
    };
    auto measure = [&](const Codec& codec, int reps) { return measureOn(corpus, codec, reps); };
    auto ratioGoals = [](const Figures& z3, const Figures& z19, const Figures& zlib6, const Figures& xz6) {
        std::printf("%s level 3 ratio %.3f above zlib -6 %.3f at >= 5x its compress speed (%.1f vs %.1f MB/s, %.1fx)\n",
                    z3.ratio > zlib6.ratio && z3.compressMBs >= 5 * zlib6.compressMBs ? "PASS" : "FAIL", z3.ratio,
                    zlib6.ratio, z3.compressMBs, zlib6.compressMBs, z3.compressMBs / zlib6.compressMBs);
        std::printf("%s level 19 ratio %.3f within 3%% of xz -6 %.3f\n",
                    z19.ratio >= 0.97 * xz6.ratio ? "PASS" : "FAIL", z19.ratio, xz6.ratio);
    };

    if (wants("generated")) {
        std::printf("%-36s %8s %14s %16s\n", "codec", "ratio", "compress MB/s", "decompress MB/s");
        std::vector<int> levels = {-5, -1};
        for (int l = 1; l <= 19; ++l) levels.push_back(l);
        std::vector<std::pair<int, Figures>> zstdFigures;
        for (int level : levels)
            zstdFigures.push_back({level, measure(zstdCodec(level), level >= 16 ? 1 : repetitions)});
        measure(zstdStreamingDecoder(1), repetitions);
        measure(lz4Codec(), repetitions);
        const Figures zlib1 = measure(zlibCodec(1), repetitions);
        const Figures zlib6 = measure(zlibCodec(6), repetitions);
        const Figures zlib9 = measure(zlibCodec(9), 1);
        (void)zlib1;
        (void)zlib9;
        const Figures xz6 = measure(xzCodec(6), 1);

        auto figuresOf = [&](int level) {
            for (const auto& [l, f] : zstdFigures)
                if (l == level) return f;
            return Figures{};
        };
        const Figures z3 = figuresOf(3), z19 = figuresOf(19);
        std::printf("\ngoals:\n");
        ratioGoals(z3, z19, zlib6, xz6);
        bool allFast = true;
        double slowest = 1e30;
        for (const auto& [l, f] : zstdFigures) {
            allFast = allFast && f.decompressMBs >= 3 * zlib6.decompressMBs;
            slowest = std::min(slowest, f.decompressMBs);
    }
    std::printf("%s decompression at every level >= 3x zlib -6's (slowest %.1f MB/s vs %.1f MB/s)\n",
                allFast ? "PASS" : "FAIL", slowest, zlib6.decompressMBs);
    }

    if (wants("workers")) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::printf("\nworkers (cores: %u, load average %s):\n", cores, loadAverage().c_str());
        std::printf("%-56s %8s %14s %10s %12s\n", "codec", "ratio", "compress MB/s", "CPU s", "cores busy");
        // A row: a worker count, and what the bench sets instead of the
        // codec's own rule (empty: nothing).
        struct Row {
            int workers;
            std::string setByBench;
            Codec codec;
            size_t cSize = 0;
            double bestWall = 1e30, bestCpu = 0;
        };
        for (int level : {3, 19}) {
            std::vector<Row> rows;
            for (int workers : {1, 2, 4, 8}) rows.push_back(Row{workers, "", zstdCodec(level, workers)});
            if (level == 19) {
                // The codec's rule gives jobs of 32 MiB at level 19 (four times
                // its window), two on this corpus: with more workers the bench
                // also sets the job size so that each worker gets one. Each
                // job then loads the end of the one before as history, by
                // default a whole window (8 MiB), which at this level costs
                // about as much as compressing it: the last rows also set the
                // overlap to an eighth of the window (overlap log 6, 1 MiB).
                for (int overlapLog : {0, 6}) {
                    for (int workers : {4, 8}) {
                        const size_t jobSize = corpus.size() / size_t(workers);
                        std::string set = "jobs of " + std::to_string(jobSize >> 20) + " MiB";
                        if (overlapLog) set += ", overlap 1 MiB";
                        Codec codec = zstdCodec(level, workers, jobSize, overlapLog);
                        codec.name = "zstd level 19 (" + std::to_string(workers) + " workers, " + set + ")";
                        rows.push_back(Row{workers, set + " set by the bench", std::move(codec)});
                    }
                }
            }
            // Best of several runs, the rows taking turns so that a busy spell
            // of the machine falls on all of them alike. The first round also
            // warms each context: with workers it creates one context per
            // worker, whose tables at level 19 (80 MiB each) the first job
            // run on it must fault in. Level 19 runs two rounds.
            const int reps = level >= 16 ? 2 : std::max(repetitions, 2) + 1;
            std::vector<Bytes> compressed;
            for (const Row& row : rows) compressed.emplace_back(row.codec.bound(corpus.size()), 1);
            for (int r = 0; r < reps; r++) {
                for (size_t i = 0; i < rows.size(); ++i) {
                    Row& row = rows[i];
                    const double c0 = processCpuSeconds();
                    const double wall = bestOf(1, [&] { row.cSize = row.codec.compress(corpus, compressed[i]); });
                    const double cpu = processCpuSeconds() - c0;
                    if (wall < row.bestWall) row.bestWall = wall, row.bestCpu = cpu;
                }
            }
            const Row& one = rows.front();
            const double oneMBs = mb / one.bestWall;
            const double oneRatio = double(corpus.size()) / double(one.cSize);
            for (size_t i = 0; i < rows.size(); ++i) {
                const Row& row = rows[i];
                Bytes restored(corpus.size(), 1);
                row.codec.decompress(compressed[i].data(), row.cSize, restored);
                if (restored != corpus) fail(row.codec.name + ": round trip differs");
                const double mbs = mb / row.bestWall;
                const double ratio = double(corpus.size()) / double(row.cSize);
                std::printf("%-56s %8.3f %14.1f %10.2f %12.2f\n", row.codec.name.c_str(), ratio, mbs, row.bestCpu,
                            row.bestCpu / row.bestWall);
                if (row.workers == 1) continue;
                const int counted = std::min<int>(row.workers, int(cores));
                const bool ok = mbs >= 0.7 * counted * oneMBs;
                std::printf("%s level %d, %d workers%s: %.1f MB/s vs %.1f MB/s with one (goal >= %.1f); "
                            "CPU time %.2f s vs %.2f s with one, %.2f cores busy",
                            ok ? "PASS" : "FAIL", level, row.workers,
                            row.setByBench.empty() ? "" : (", " + row.setByBench).c_str(),
                            mbs, oneMBs, 0.7 * counted * oneMBs, row.bestCpu, one.bestCpu,
                            row.bestCpu / row.bestWall);
                if (!row.setByBench.empty()) std::printf("; ratio %.3f vs %.3f (%+.2f %%)", ratio, oneRatio, 100.0 * (ratio / oneRatio - 1));
                std::printf("\n");
            }
            std::fflush(stdout);
        }
    }

    if (wants("real")) {
        std::string makeUp;
        const Bytes real = makeRealCorpus(mib << 20, makeUp);
        std::printf("\nreal files: %zu bytes (%s); best of %d runs\n", real.size(), makeUp.c_str(), repetitions);
        if (real.size() < (size_t(1) << 20)) {
            std::printf("too few real files on this machine: skipped\n");
            std::printf("load average at the end: %s\n", loadAverage().c_str());
            return 0;
        }
        std::printf("%-36s %8s %14s %16s\n", "codec", "ratio", "compress MB/s", "decompress MB/s");
        Figures z3{}, z19{};
        for (int level : {1, 3, 9, 19}) {
            const Figures f = measureOn(real, zstdCodec(level), level >= 16 ? 1 : repetitions);
            if (level == 3) z3 = f;
            if (level == 19) z19 = f;
        }
        const Figures zlib6 = measureOn(real, zlibCodec(6), repetitions);
        const Figures xz6 = measureOn(real, xzCodec(6), 1);
        std::printf("\ngoals on the real files:\n");
        ratioGoals(z3, z19, zlib6, xz6);
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    return 0;
}
