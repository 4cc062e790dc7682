/*
 * Checks a 128-bit hash for three properties: feeding the input in pieces changes nothing, inputs
 * below 192 bytes match the separate short function, and small changes to bytes, seeds or length
 * give different results. A helper that hashes the input with a single update supplies the
 * reference values.
 */
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/hash/SpookyHashV2.h>

using veloxa::hash::SpookyHashV2;

namespace {

std::pair<std::uint64_t, std::uint64_t> whole(const std::vector<std::uint8_t>& in, std::uint64_t s1,
                                              std::uint64_t s2) {
  SpookyHashV2 h;
  h.Init(s1, s2);
  h.Update(in.data(), in.size());
  std::pair<std::uint64_t, std::uint64_t> r;
  h.Final(&r.first, &r.second);
  return r;
}

TEST(SpookyHashV2, PiecesGiveTheSameResultAsOneUpdate) {
  // The lengths sit on and beside multiples of 16, 32 and 96 and around 192, where buffering and
  // tail handling are most likely to go wrong.
  for (std::size_t len : {0u, 1u, 15u, 16u, 31u, 32u, 95u, 96u, 191u, 192u, 193u, 288u, 1000u}) {
    std::vector<std::uint8_t> in(len);
    for (std::size_t i = 0; i < len; ++i) in[i] = std::uint8_t(i * 7 + 3);
    auto expected = whole(in, 1, 2);
    for (std::size_t piece : {1u, 5u, 95u, 97u, 191u, 200u}) {
      SCOPED_TRACE(testing::Message() << len << " in pieces of " << piece);
      SpookyHashV2 h;
      h.Init(1, 2);
      // For length 0 this loop makes no Update call at all, while the reference makes one of size
      // 0; both must agree.
      for (std::size_t off = 0; off < len; off += piece)
        h.Update(in.data() + off, std::min(piece, len - off));
      std::pair<std::uint64_t, std::uint64_t> r;
      h.Final(&r.first, &r.second);
      EXPECT_EQ(r, expected);
      // Final is const: asking twice gives the same answer.
      std::pair<std::uint64_t, std::uint64_t> again;
      h.Final(&again.first, &again.second);
      EXPECT_EQ(again, expected);
    }
  }
}

TEST(SpookyHashV2, ShortInputsUseTheShortHashWithTheSeeds) {
  std::vector<std::uint8_t> in(191);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::uint8_t(i);
  for (std::size_t len : {0u, 1u, 15u, 16u, 31u, 32u, 191u}) {
    std::vector<std::uint8_t> part(in.begin(), in.begin() + len);
    std::uint64_t a = 11, b = 22;
    // The two words carry the seeds in and the hash out.
    SpookyHashV2::Short(part.data(), len, &a, &b);
    EXPECT_EQ(whole(part, 11, 22), std::make_pair(a, b)) << len;
  }
}

TEST(SpookyHashV2, EveryByteSeedAndLengthMatters) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::vector<std::uint8_t> base(300, 0x5a);
  std::size_t count = 0;
  for (std::size_t len : {0u, 1u, 15u, 16u, 191u, 192u, 193u, 300u}) {
    std::vector<std::uint8_t> in(base.begin(), base.begin() + len);
    seen.insert(whole(in, 0, 0));
    seen.insert(whole(in, 1, 0));
    seen.insert(whole(in, 0, 1));
    count += 3;
    // Flip one byte at each end.
    std::set<std::size_t> positions;
    // At length 1 both ends are the same byte, and the set keeps it once. Otherwise the same
    // flipped input would be counted twice and the totals would differ.
    if (len > 0) positions = {0, len - 1};
    for (std::size_t pos : positions) {
      auto flipped = in;
      flipped[pos] ^= 1;
      seen.insert(whole(flipped, 0, 0));
      ++count;
    }
  }
  // Each input was counted as it was hashed, 37 in all, so a single collision would leave the set
  // smaller than the count.
  EXPECT_EQ(seen.size(), count);
}

}  // namespace
