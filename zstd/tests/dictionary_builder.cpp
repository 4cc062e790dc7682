/*
 * Assembles a zstd dictionary in memory by appending its parts in the order in which a loader
 * parses them. The Huffman table follows the byte counts of the content, while the three sequence
 * distributions come from fixed formulas. The entropy writers' results go through require, so a
 * failing one ends the program instead of yielding a partial dictionary.
 */
#include "dictionary_builder.h"

#include "common/error_private.h"
#include "common/fse.h"
#include "common/huf.h"
#include "common/zstd_internal.h"

#include <cstdio>
#include <cstdlib>

namespace zstd_test {
namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "formattedDictionary: %s could not be written\n", what);
        std::abort();
    }
}

void appendLE32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// counts needs maxSymbol + 1 entries, and maxSymbol may be at most 63 to fit norm. The counts are
// scaled to sum to 2^tableLog before they are written.
void appendNCount(std::vector<uint8_t>& out, const unsigned* counts, unsigned maxSymbol, unsigned maxLog)
{
    using namespace zstd_fse;
    size_t total = 0;
    for (unsigned s = 0; s <= maxSymbol; ++s) total += counts[s];
    const unsigned tableLog = FSE_optimalTableLog(maxLog, total, maxSymbol);
    short norm[64];
    require(!ERR_isError(FSE_normalizeCount(norm, tableLog, counts, total, maxSymbol, 0)), "a normalized count");
    uint8_t buffer[512];
    const size_t size = FSE_writeNCount(buffer, sizeof(buffer), norm, maxSymbol, tableLog);
    require(!ERR_isError(size), "a distribution");
    out.insert(out.end(), buffer, buffer + size);
}

} // namespace

std::vector<uint8_t> formattedDictionary(uint32_t id, const std::vector<uint8_t>& content)
{
    using namespace zstd_huf;
    std::vector<uint8_t> dict;
    appendLE32(dict, zstd_internal::ZSTD_MAGIC_DICTIONARY);
    appendLE32(dict, id);
    {
        unsigned count[256] = {};
        for (uint8_t b : content) count[b]++;
        for (unsigned& c : count) c += 1; // every byte value gets a code
        HUF_CElt table[HUF_CTABLE_SIZE_ST(255)];
        unsigned workspace[HUF_CTABLE_WORKSPACE_SIZE / sizeof(unsigned) + 16];
        // 11 caps the code length. The returned length can be smaller and must go to the writer,
        // because weights are stored relative to it.
        const size_t maxBits = HUF_buildCTable_wksp(table, count, 255, 11, workspace, sizeof(workspace));
        require(!ERR_isError(maxBits), "the Huffman table");
        uint8_t buffer[300];
        const size_t size = HUF_writeCTable_wksp(buffer, sizeof(buffer), table, 255, unsigned(maxBits), workspace,
                                                 sizeof(workspace));
        require(!ERR_isError(size), "the Huffman description");
        dict.insert(dict.end(), buffer, buffer + size);
    }
    unsigned ofCounts[32];
    // Codes 0 to 19 get counts 4 to 23 and the rest get 1. No count is zero here or in the two
    // lists below, so blocks that reuse these tables can code each listed symbol.
    for (unsigned s = 0; s < 32; ++s) ofCounts[s] = s < 20 ? 4 + s : 1;
    appendNCount(dict, ofCounts, 31, 8);
    unsigned mlCounts[53];
    for (unsigned s = 0; s < 53; ++s) mlCounts[s] = s < 16 ? 40 - 2 * s : 1;
    appendNCount(dict, mlCounts, 52, 9);
    unsigned llCounts[36];
    for (unsigned s = 0; s < 36; ++s) llCounts[s] = s < 16 ? 30 - s : 1;
    appendNCount(dict, llCounts, 35, 9);
    // The format wants repeat offsets that are nonzero and no larger than the content, so content
    // needs at least 8 bytes to be loadable.
    appendLE32(dict, 1);
    appendLE32(dict, 4);
    appendLE32(dict, 8);
    dict.insert(dict.end(), content.begin(), content.end());
    return dict;
}

} // namespace zstd_test
