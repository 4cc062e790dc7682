// A formatted dictionary built with the codec's own entropy writers, for the
// dictionary tests and the dictionary fuzz target's seeds.
#pragma once

#include <cstdint>
#include <vector>

namespace zstd_test {

// Magic number, id, a Huffman table of the content's bytes, offset,
// match-length and literal-length distributions, the repeat offsets 1, 4
// and 8, then the content. A table that cannot be written is a fault of the
// caller's build: it ends the program with a line saying which.
std::vector<uint8_t> formattedDictionary(uint32_t id, const std::vector<uint8_t>& content);

} // namespace zstd_test
