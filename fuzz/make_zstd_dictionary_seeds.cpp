// Writes the seed inputs of zstd_dictionary_fuzz with our own entropy writers:
//   make_zstd_dictionary_seeds <corpus/zstd_dictionary_fuzz>
// Each seed is a byte of level and search, the dictionary's length (two bytes,
// little-endian), the dictionary, then the data: a formatted dictionary (magic
// number, id, Huffman table, offset, match-length and literal-length
// distributions, repeat offsets, content), the same with damaged tables, and
// raw content.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/error_private.h"
#include "common/fse.h"
#include "common/huf.h"
#include "common/zstd_internal.h"
#include "zstd.h"

namespace {

using Bytes = std::vector<unsigned char>;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "make_zstd_dictionary_seeds: %s\n", what);
    std::exit(1);
  }
}

void appendLE32(Bytes& out, unsigned v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void appendNCount(Bytes& out, const unsigned* counts, unsigned maxSymbol, unsigned maxLog) {
  using namespace zstd_fse;
  std::size_t total = 0;
  for (unsigned s = 0; s <= maxSymbol; ++s) total += counts[s];
  const unsigned tableLog = FSE_optimalTableLog(maxLog, total, maxSymbol);
  short norm[64];
  require(!ERR_isError(FSE_normalizeCount(norm, tableLog, counts, total, maxSymbol, 0)), "normalize");
  unsigned char buffer[512];
  const std::size_t size = FSE_writeNCount(buffer, sizeof(buffer), norm, maxSymbol, tableLog);
  require(!ERR_isError(size), "write ncount");
  out.insert(out.end(), buffer, buffer + size);
}

Bytes formattedDictionary(unsigned id, const std::string& content) {
  using namespace zstd_huf;
  Bytes dict;
  appendLE32(dict, zstd_internal::ZSTD_MAGIC_DICTIONARY);
  appendLE32(dict, id);
  unsigned count[256] = {};
  for (unsigned char b : content) count[b]++;
  for (unsigned& c : count) c += 1;  // every byte value gets a code
  HUF_CElt table[HUF_CTABLE_SIZE_ST(255)];
  unsigned workspace[HUF_CTABLE_WORKSPACE_SIZE / sizeof(unsigned) + 16];
  const std::size_t maxBits = HUF_buildCTable_wksp(table, count, 255, 11, workspace, sizeof(workspace));
  require(!ERR_isError(maxBits), "huffman table");
  unsigned char buffer[300];
  const std::size_t size =
      HUF_writeCTable_wksp(buffer, sizeof(buffer), table, 255, static_cast<unsigned>(maxBits), workspace, sizeof(workspace));
  require(!ERR_isError(size), "huffman description");
  dict.insert(dict.end(), buffer, buffer + size);
  unsigned ofCounts[32];
  for (unsigned s = 0; s < 32; ++s) ofCounts[s] = s < 20 ? 4 + s : 1;
  appendNCount(dict, ofCounts, 31, 8);
  unsigned mlCounts[53];
  for (unsigned s = 0; s < 53; ++s) mlCounts[s] = s < 16 ? 40 - 2 * s : 1;
  appendNCount(dict, mlCounts, 52, 9);
  unsigned llCounts[36];
  for (unsigned s = 0; s < 36; ++s) llCounts[s] = s < 16 ? 30 - s : 1;
  appendNCount(dict, llCounts, 35, 9);
  appendLE32(dict, 1);
  appendLE32(dict, 4);
  appendLE32(dict, 8);
  dict.insert(dict.end(), content.begin(), content.end());
  return dict;
}

void write(const std::string& folder, const char* name, unsigned char flags, const Bytes& dict,
           const std::string& data) {
  std::string bytes(1, static_cast<char>(flags));
  bytes += static_cast<char>(dict.size() & 0xFF);
  bytes += static_cast<char>(dict.size() >> 8);
  bytes.append(dict.begin(), dict.end());
  bytes += data;
  const std::string path = folder + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  require(file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), path.c_str());
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_zstd_dictionary_seeds <seed-folder>\n");
    return 2;
  }
  std::string content;
  for (int i = 0; i < 12; ++i) {
    content += "{\"device\":\"controller_" + std::to_string(i % 3) + "\",\"state\":\"tracking\",\"battery\":" +
               std::to_string(40 + i) + "}";
  }
  const std::string data = "{\"device\":\"controller_1\",\"state\":\"tracking\",\"battery\":77}"
                           "{\"device\":\"headset\",\"state\":\"idle\",\"battery\":12}";
  const Bytes formatted = formattedDictionary(7, content);
  const std::string folder = argv[1];
  write(folder, "formatted_level3", 5, formatted, data);
  write(folder, "formatted_level7_dedicated", 0x80 | 9, formatted, data);
  Bytes damaged = formatted;
  damaged[8] = 0xFF;  // the Huffman description's header
  write(folder, "formatted_huffman_damaged", 5, damaged, data);
  Bytes zeroRepeat = formatted;
  const std::size_t repeats = formatted.size() - content.size() - 12;
  for (std::size_t i = 0; i < 4; ++i) zeroRepeat[repeats + i] = 0;
  write(folder, "formatted_repeat_offset_zero", 1, zeroRepeat, data);
  write(folder, "raw_content_level1", 3, Bytes(content.begin(), content.end()), data);
  return 0;
}
