// Deterministic test data: text-like, binary records, zeros, random bytes and
// a mix of them, generated from a seed so every run sees the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zstd_test {

enum class CorpusKind { text, binary, zeros, random, mixed };

const char* corpusName(CorpusKind kind);

// `size` bytes of the given kind; the same (kind, size, seed) always gives the same bytes.
std::vector<uint8_t> makeCorpus(CorpusKind kind, size_t size, uint64_t seed = 1);

} // namespace zstd_test
