// XXH64 digests (seed 0) of bytes and string maps, as 16 lowercase hex digits.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace ktq {

class XXH64Digester {
 public:
  XXH64Digester();
  ~XXH64Digester();
  XXH64Digester(const XXH64Digester&) = delete;
  XXH64Digester& operator=(const XXH64Digester&) = delete;

  XXH64Digester& ingest(const void* data, size_t size);
  // "map<string, string>", then each key and value with its terminating zero.
  XXH64Digester& ingest(const std::map<std::string, std::string>& m);
  // Finishes, releases the state and returns the digest.
  std::string digestToString();

 private:
  void* state_;
};

}  // namespace ktq
