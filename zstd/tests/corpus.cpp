/*
 * Fills a byte vector with reproducible data of a chosen kind. makeCorpus seeds one generator and
 * hands it, with the output vector, to the append functions; the mixed kind calls them repeatedly
 * on the same vector. The bytes depend on the order of the draws, so adding, removing or moving a
 * call to rng changes the data that follows it.
 */
#include "corpus.h"

#include <array>
#include <cstring>
#include <random>

namespace zstd_test {

namespace {

constexpr std::array kWords = {
    "the",     "headset", "runtime", "frame",   "swapchain", "session", "pose",   "anchor", "record",
    "stream",  "of",      "and",     "layer",   "space",     "view",    "action", "input",  "controller",
    "tracking", "passthrough", "environment", "compositor", "a", "to", "is", "with", "from", "render"};

// As in the other append functions, size is the total length that out should reach, not the number
// of bytes to add. Nothing happens if out is already that long.
void appendText(std::vector<uint8_t>& out, size_t size, std::mt19937_64& rng)
{
    // Words with a skewed distribution, punctuation and line breaks: compresses like prose.
    std::geometric_distribution<int> pick(0.18);
    size_t lineLength = 0;
    while (out.size() < size) {
        // Low indices are favoured: index 0 comes up about 18% of the time and index 1 about 15%.
        // The modulo folds the long tail back into the word list.
        const char* w = kWords[size_t(pick(rng)) % kWords.size()];
        for (const char* c = w; *c && out.size() < size; c++) out.push_back(uint8_t(*c));
        lineLength += std::strlen(w) + 1;
        if (out.size() >= size) break;
        // The limit is drawn anew after each word, from 60 to 79, so line lengths vary.
        if (lineLength > 60 + rng() % 20) {
            out.push_back(rng() % 4 == 0 ? '.' : ',');
            if (out.size() < size) out.push_back('\n');
            lineLength = 0;
        } else {
            out.push_back(' ');
        }
    }
}

void appendBinary(std::vector<uint8_t>& out, size_t size, std::mt19937_64& rng)
{
    // Fixed-size records of slowly changing counters and small floats, like
    // sampled poses: repetitive structure with varying low bytes.
    uint32_t counter = uint32_t(rng());
    float x = 0.0f;
    while (out.size() < size) {
        uint8_t record[24];
        counter += 1 + uint32_t(rng() % 3);
        // Moves x by -0.1 to +0.099 per record, so neighbouring records hold similar values.
        x += float(int(rng() % 200) - 100) * 0.001f;
        const uint32_t flags = (rng() % 16 == 0) ? uint32_t(rng()) : 7u;
        std::memcpy(record, &counter, 4);
        std::memcpy(record + 4, &x, 4);
        const float y = x * 0.5f, z = 1.0f;
        std::memcpy(record + 8, &y, 4);
        std::memcpy(record + 12, &z, 4);
        std::memcpy(record + 16, &flags, 4);
        const uint32_t tail = 0xABCD0000u | uint32_t(rng() % 4);
        std::memcpy(record + 20, &tail, 4);
        // The last record is cut off when size is not reached on a 24-byte boundary.
        for (uint8_t b : record) {
            if (out.size() >= size) break;
            out.push_back(b);
        }
    }
}

void appendRandom(std::vector<uint8_t>& out, size_t size, std::mt19937_64& rng)
{
    while (out.size() < size) {
        const uint64_t v = rng();
        // Takes the low byte first. Ten bytes use two draws: eight bytes of the first and two of
        // the second.
        for (int i = 0; i < 8 && out.size() < size; i++) out.push_back(uint8_t(v >> (8 * i)));
    }
}

} // namespace

const char* corpusName(CorpusKind kind)
{
    switch (kind) {
    case CorpusKind::text: return "text";
    case CorpusKind::binary: return "binary";
    case CorpusKind::zeros: return "zeros";
    case CorpusKind::random: return "random";
    case CorpusKind::mixed: return "mixed";
    }
    return "?";
}

std::vector<uint8_t> makeCorpus(CorpusKind kind, size_t size, uint64_t seed)
{
    // Including the kind gives different kinds different random sequences for the same seed. The
    // multiplication wraps modulo 2^64.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + uint64_t(kind));
    std::vector<uint8_t> out;
    out.reserve(size);
    switch (kind) {
    case CorpusKind::text: appendText(out, size, rng); break;
    case CorpusKind::binary: appendBinary(out, size, rng); break;
    case CorpusKind::zeros: out.assign(size, 0); break;
    case CorpusKind::random: appendRandom(out, size, rng); break;
    case CorpusKind::mixed:
        // Segments of every kind, so blocks switch between compressible and not.
        while (out.size() < size) {
            // Segments are 1000 to 60999 bytes long, and the last is shortened to end exactly at
            // size.
            const size_t segment = std::min<size_t>(size - out.size(), 1000 + rng() % 60000);
            const size_t target = out.size() + segment;
            switch (rng() % 4) {
            case 0: appendText(out, target, rng); break;
            case 1: appendBinary(out, target, rng); break;
            // A run of one random byte value, not necessarily zero.
            case 2: out.resize(target, uint8_t(rng())); break;
            default: appendRandom(out, target, rng); break;
            }
        }
        break;
    }
    return out;
}

} // namespace zstd_test
