/*
 * Checks how buffers are laid out in memory, how chains link and free their elements, and how a
 * cursor walks across them. Chains are circular, so adding before the head appends at the tail,
 * and destroying the head releases the rest. Clones share one reference-counted record with the
 * original, and the data is freed when the last of them goes. The cursor tests use chains whose
 * bytes are numbered in order, so the byte under the cursor tells its offset.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/io/Cursor.h>
#include <veloxa/io/IOBuf.h>

using veloxa::IOBuf;

namespace {

// Steps back one HeapPrefix from the element, so it is valid only for an element that was placed
// right behind such a prefix, as IOBuf::create does.
const IOBuf::HeapPrefix* prefixOf(const IOBuf* b) {
  return reinterpret_cast<const IOBuf::HeapPrefix*>(b) - 1;
}

TEST(IOBuf, CombinedAndSeparateThresholds) {
  struct Case {
    std::size_t requested;
    IOBuf::StorageType kind;
    std::size_t capacity;
  };
  // The switch lies between 1024 and 1025 bytes. Above it the capacity is rounded up to a multiple
  // of 8, so 1025 becomes 1032 while 4096 stays as it is.
  const Case cases[] = {
      {0, IOBuf::StorageType::kHeapFullStorage, 0},
      {1, IOBuf::StorageType::kHeapFullStorage, 1},
      {1024, IOBuf::StorageType::kHeapFullStorage, 1024},
      {1025, IOBuf::StorageType::kExtAllocated, 1032},
      {4096, IOBuf::StorageType::kExtAllocated, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto buf = IOBuf::create(c.requested);
    EXPECT_EQ(buf->sharedInfo()->storageType, c.kind);
    EXPECT_EQ(buf->capacity(), c.capacity);
    EXPECT_EQ(buf->length(), 0u);
    EXPECT_EQ(buf->data(), buf->buffer());
    // A lone element links to itself in both directions, so chain code needs no null check.
    EXPECT_EQ(buf->next(), buf.get());
    EXPECT_EQ(buf->prev(), buf.get());
    EXPECT_EQ(buf->sharedInfo()->refcount.load(), 1u);
    EXPECT_EQ(prefixOf(buf.get())->magic, IOBuf::kHeapMagic);
    if (c.kind == IOBuf::StorageType::kHeapFullStorage) {
      // One block: prefix, element, record, data.
      EXPECT_EQ(prefixOf(buf.get())->userCount.load(), 2u);
      // The 96 bytes cover everything ahead of the data, so a request of 1024 gives a block of
      // 1120.
      EXPECT_EQ(prefixOf(buf.get())->size, 96 + c.requested);
      EXPECT_EQ(buf->data(), reinterpret_cast<const std::uint8_t*>(prefixOf(buf.get())) + 96);
    } else {
      EXPECT_EQ(prefixOf(buf.get())->userCount.load(), 1u);
      EXPECT_EQ(prefixOf(buf.get())->size, 64u);
      // The record sits right after the rounded data.
      EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(buf->sharedInfo()),
                buf->buffer() + buf->capacity());
    }
  }
  // A size this close to the maximum would wrap to a small number once header space is added, so
  // it has to be refused, not served with a tiny block.
  EXPECT_THROW(IOBuf::create(std::size_t(-8)), std::bad_alloc);
}

std::unique_ptr<IOBuf> chainOf(std::vector<std::size_t> lengths) {
  std::unique_ptr<IOBuf> head;
  // Runs on across elements, so a byte's value equals its offset in the chain, as long as the
  // chain holds at most 256 bytes.
  std::uint8_t next = 0;
  for (std::size_t len : lengths) {
    auto b = IOBuf::create(len);
    for (std::size_t i = 0; i < len; ++i) b->writableData()[i] = next++;
    // The bytes are written into unused room first; append() then makes them part of the length.
    b->append(len);
    if (!head) {
      head = std::move(b);
    } else {
      // Before the head of a circular chain means after its tail, so elements keep the order of
      // lengths.
      head->prependChain(std::move(b));
    }
  }
  return head;
}

TEST(IOBuf, ChainLengthEmptinessAndIteration) {
  auto chain = chainOf({3, 0, 5});
  EXPECT_EQ(chain->countChainElements(), 3u);
  EXPECT_EQ(chain->computeChainDataLength(), 8u);
  EXPECT_FALSE(chain->empty());
  std::vector<std::size_t> sizes;
  for (auto it = chain->cbegin(); it != chain->cend(); ++it) sizes.push_back(it->size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 0, 5}));
  // Emptiness is about data, not elements: three elements of length zero still count as empty.
  EXPECT_TRUE(chainOf({0, 0, 0})->empty());
  EXPECT_EQ(chainOf({}).get(), nullptr);
}

struct FreeLog {
  std::vector<void*> freed;
};
void logFree(void* buf, void* user) {
  static_cast<FreeLog*>(user)->freed.push_back(buf);
  std::free(buf);
}

TEST(IOBuf, DestroyingHeadFreesUnsharedBuffers) {
  // Declared before the buffers, because their free callbacks write to it when they are destroyed.
  FreeLog log;
  void* a = std::malloc(16);
  void* b = std::malloc(16);
  void* c = std::malloc(16);
  auto head = IOBuf::takeOwnership(a, 16, 4, logFree, &log);
  head->prependChain(IOBuf::takeOwnership(b, 16, 4, logFree, &log));
  head->prependChain(IOBuf::takeOwnership(c, 16, 4, logFree, &log));
  // A clone outside the chain keeps the second buffer alive.
  auto keeper = head->next()->cloneOne();
  EXPECT_TRUE(keeper->isSharedOne());
  head.reset();
  // Followers are released before the head, so c comes before a. b is missing because keeper still
  // refers to it.
  EXPECT_EQ(log.freed, (std::vector<void*>{c, a}));
  EXPECT_FALSE(keeper->isSharedOne());
  keeper.reset();
  EXPECT_EQ(log.freed, (std::vector<void*>{c, a, b}));
}

TEST(IOBuf, ClonesOfCombinedAndSeparateBlocks) {
  // 100 bytes gives the combined block and 5000 the separate one.
  for (std::size_t cap : {100u, 5000u}) {
    SCOPED_TRACE(cap);
    // The clone outlives the original, and the other way round.
    auto original = IOBuf::create(cap);
    std::memcpy(original->writableData(), "hello", 5);
    original->append(5);
    auto clone = original->cloneOne();
    EXPECT_EQ(original->sharedInfo()->refcount.load(), 2u);
    // In the combined case the data lives in the original's own block, so that block must outlast
    // the original element.
    original.reset();
    EXPECT_EQ(std::memcmp(clone->data(), "hello", 5), 0);
    clone.reset();

    auto second = IOBuf::create(cap);
    auto secondClone = second->cloneOne();
    secondClone.reset();
    EXPECT_EQ(second->sharedInfo()->refcount.load(), 1u);
  }
}

TEST(Cursor, SkipsAcrossElements) {
  auto chain = chainOf({4, 6});
  {
    veloxa::io::Cursor cur(chain.get());
    // Takes 4 bytes from the first element and 3 from the second, ending at position 3 on the byte
    // with value 7.
    EXPECT_EQ(cur.skipAtMost(7), 7u);
    EXPECT_EQ(cur.currentBuffer(), chain->next());
    EXPECT_EQ(cur.getPositionInCurrentBuffer(), 3u);
    EXPECT_EQ(cur.getCurrentPosition(), 7u);
    EXPECT_EQ(*cur.data(), 7);
  }
  {
    veloxa::io::Cursor cur(chain.get());
    EXPECT_EQ(cur.skipAtMost(20), 10u);
    EXPECT_TRUE(cur.isAtEnd());
    EXPECT_FALSE(cur.tryAdvanceBuffer());
    // At the end the cursor rests one past the last byte, so this pointer may be compared but not
    // read.
    EXPECT_EQ(cur.data(), chain->next()->data() + 6);
    EXPECT_EQ(cur.skipAtMost(1), 0u);
  }
  {
    // Skipping exactly to the end of the first element moves to the second.
    veloxa::io::Cursor cur(chain.get());
    EXPECT_EQ(cur.skipAtMost(4), 4u);
    EXPECT_EQ(cur.currentBuffer(), chain->next());
    EXPECT_EQ(cur.getPositionInCurrentBuffer(), 0u);
    // Six bytes remain. skip() throws when it cannot go the full distance, where skipAtMost()
    // would return the shorter count.
    EXPECT_THROW(cur.skip(7), std::out_of_range);
  }
  {
    // A bounded cursor stops at its bound inside the second element.
    veloxa::io::Cursor cur(chain.get(), 6);
    // The bound of 6 covers the first element and 2 bytes of the second, although 4 more follow.
    EXPECT_EQ(cur.skipAtMost(100), 6u);
    EXPECT_EQ(cur.getCurrentPosition(), 6u);
    EXPECT_FALSE(cur.tryAdvanceBuffer());
  }
  {
    // Empty elements in the middle are stepped over.
    auto gappy = chainOf({2, 0, 0, 3});
    veloxa::io::Cursor cur(gappy.get());
    // Two bytes come from the first element, none from the empty ones and two from the last.
    EXPECT_EQ(cur.skipAtMost(4), 4u);
    EXPECT_EQ(*cur.data(), 4);
  }
}

}  // namespace
