#pragma once
// SpookyHash version 2: a 128-bit non-cryptographic hash, fed incrementally.
#include <cstddef>
#include <cstdint>

namespace veloxa::hash {

class SpookyHashV2 {
 public:
  // The short hash: hash1 and hash2 enter as seeds and leave as the result.
  static void Short(const void* message, std::size_t length, std::uint64_t* hash1,
                    std::uint64_t* hash2);

  void Init(std::uint64_t seed1, std::uint64_t seed2);
  void Update(const void* message, std::size_t length);
  void Final(std::uint64_t* hash1, std::uint64_t* hash2) const;

  static constexpr std::size_t kNumVars = 12;
  static constexpr std::size_t kBlockSize = kNumVars * 8;  // 96 bytes
  static constexpr std::size_t kBufSize = 2 * kBlockSize;  // 192 bytes
  static constexpr std::uint64_t kConst = 0xDEADBEEFDEADBEEFull;

 private:
  std::uint64_t data_[2 * kNumVars];  // input not yet mixed
  std::uint64_t state_[kNumVars];
  std::size_t length_;
  std::uint8_t remainder_;
};

}  // namespace veloxa::hash
