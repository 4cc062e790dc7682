/*
 * Computes an XXH64 hash with seed 0 over data that arrives in pieces. A digester is good for one
 * result: digestToString() frees the state, and later calls to it or to ingest() fail their check.
 */
#include "ktq/helpers/XXH64Digester.h"

#include <fmt/format.h>
#include <xxhash.h>

#include "logging/frontend/log_channel.h"

namespace ktq {

XXH64Digester::XXH64Digester() : state_(XXH64_createState()) {
  PINDLE_CHECK(state_ != nullptr, "XXH64_createState failed");
  PINDLE_CHECK(XXH64_reset(static_cast<XXH64_state_t*>(state_), 0) == XXH_OK, "XXH64_reset failed");
}

XXH64Digester::~XXH64Digester() {
  if (state_ != nullptr) {
    XXH64_freeState(static_cast<XXH64_state_t*>(state_));
  }
}

XXH64Digester& XXH64Digester::ingest(const void* data, size_t size) {
  PINDLE_CHECK(state_ != nullptr, "digest already finished");
  PINDLE_CHECK(XXH64_update(static_cast<XXH64_state_t*>(state_), data, size) == XXH_OK, "XXH64_update failed");
  return *this;
}

XXH64Digester& XXH64Digester::ingest(const std::map<std::string, std::string>& m) {
  static constexpr char kTypeName[] = "map<string, string>";
  // Hashed first, so that even an empty map changes the digest.
  ingest(kTypeName, sizeof(kTypeName) - 1);
  for (const auto& [key, value] : m) {
    // The extra byte is the terminating zero. It keeps {"ab": "c"} and {"a": "bc"} apart, which
    // would otherwise both feed "abc".
    ingest(key.c_str(), key.size() + 1);
    ingest(value.c_str(), value.size() + 1);
  }
  return *this;
}

std::string XXH64Digester::digestToString() {
  PINDLE_CHECK(state_ != nullptr, "digest already finished");
  const XXH64_hash_t digest = XXH64_digest(static_cast<XXH64_state_t*>(state_));
  XXH64_freeState(static_cast<XXH64_state_t*>(state_));
  // Marks the digester as finished and keeps the destructor from freeing the state twice.
  state_ = nullptr;
  return fmt::format("{:016x}", static_cast<unsigned long long>(digest));
}

}  // namespace ktq
