// Writes the seed inputs of zstd_dictionary_fuzz:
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

#include "dictionary_builder.h"

namespace {

using Bytes = std::vector<unsigned char>;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "make_zstd_dictionary_seeds: %s\n", what);
    std::exit(1);
  }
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
  const Bytes formatted = zstd_test::formattedDictionary(7, Bytes(content.begin(), content.end()));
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
