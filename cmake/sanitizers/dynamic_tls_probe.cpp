// The leak check's probe (dynamic_tls_leak_check_test.cpp): loads the
// library named by its argument, has the sanitizer's allocator hand out the
// library's thread-local block 16 bytes into a page (the blocks of its size
// come from this thread's cache one after another, a fixed step apart), and
// ends, which runs the leak check. Prints where the block lies.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) {
    std::printf("dlopen: %s\n", dlerror());
    return 2;
  }
  const auto block = reinterpret_cast<int* (*)()>(dlsym(library, "dynamic_tls_block"));
  if (block == nullptr) return 2;
  // Blocks of the thread-local int's size until the next one is due 16
  // bytes into a page; they stay held (in a vector made beforehand) until
  // the library's block was made, then are freed.
  std::vector<void*> held;
  held.reserve(100000);
  void* before = std::malloc(sizeof(int));
  held.push_back(before);
  for (int i = 0; i < 99999; ++i) {
    void* last = std::malloc(sizeof(int));
    held.push_back(last);
    const auto step = reinterpret_cast<std::intptr_t>(last) - reinterpret_cast<std::intptr_t>(before);
    if ((reinterpret_cast<std::uintptr_t>(last) + step) % 4096 == 16) break;
    before = last;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(block());
  *block() = 1;
  for (void* p : held) std::free(p);
  std::printf("block 16 bytes into a page: %s\n", at % 4096 == 16 ? "yes" : "no");
  std::fflush(stdout);
  return 0;
}
