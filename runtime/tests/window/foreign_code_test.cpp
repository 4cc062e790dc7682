// Code that applications commonly compile into themselves (stb's font code,
// Dear ImGui) lives in the process beside the runtime. The runtime binds its
// own copies inside libSIMULATOR.so, so an application's exported copy never
// takes their place: the library leaves none of their symbols to the
// process's global lookup, and an application that carries stb_truetype of
// its own (another packer context, exported from the program) opens the
// window, whose tool UI builds its font atlas, and ends its session cleanly.

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "display_support.h"

namespace tessaly::test {
namespace {

using namespace std::chrono_literals;

// The names of the undefined symbols of a shared library's dynamic symbol table.
std::vector<std::string> undefinedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    ADD_FAILURE() << path << " is no ELF file";
    return names;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  auto section = [&](std::size_t index) {
    Elf64_Shdr shdr{};
    const std::size_t at = header.e_shoff + index * header.e_shentsize;
    if (at + sizeof(shdr) <= bytes.size()) {
      std::memcpy(&shdr, bytes.data() + at, sizeof(shdr));
    }
    return shdr;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM || symbols.sh_entsize == 0) {
      continue;
    }
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (std::size_t offset = symbols.sh_offset; offset + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size;
         offset += symbols.sh_entsize) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, bytes.data() + offset, sizeof(symbol));
      if (symbol.st_shndx == SHN_UNDEF && symbol.st_name != 0 && strings.sh_offset + symbol.st_name < bytes.size()) {
        names.emplace_back(bytes.data() + strings.sh_offset + symbol.st_name);
      }
    }
  }
  return names;
}

TEST(ForeignCode, TheRuntimeLeavesNoSymbolOfCommonlyEmbeddedCodeToTheProcess) {
  const std::vector<std::string> undefined = undefinedDynamicSymbols(SIMULATOR_PATH);
  ASSERT_FALSE(undefined.empty()) << "the library takes nothing from the C library?";
  // stb's libraries (font rasteriser, rectangle packer, image loader and
  // writer, resizer), Dear ImGui's functions, classes and back ends.
  const std::regex embedded(R"(^(stb(tt|rp|i|iw|ir|_)_?|ImGui_|_ZN5ImGui|_ZN?K?\d+Im[A-Z]|_Z\d+Im[A-Z]).*)");
  std::vector<std::string> found;
  for (const std::string& name : undefined) {
    if (std::regex_match(name, embedded)) {
      found.push_back(name);
    }
  }
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST(ForeignCode, AnApplicationWithItsOwnFontCodeOpensTheWindowAndEndsItsSession) {
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_foreign_code_client");
  writeSettledUserData(home);
  Process client(FOREIGN_CODE_CLIENT_PATH, {}, applicationEnvironment(x, home, RUNTIME_MANIFEST));
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.waitForText("PACKED 1", 30s)) << client.output();
  ASSERT_TRUE(client.waitForText("FOCUSED", 120s)) << client.output();
  ASSERT_TRUE(client.waitForText("ENDED", 120s)) << client.output();
  const int status = client.wait(60s);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << client.output();
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << client.output();
  EXPECT_TRUE(client.waitForText("VALIDATION 0", 1s)) << client.output();
  EXPECT_EQ(errorLines(client.output()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaly::test
