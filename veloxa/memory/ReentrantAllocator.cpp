/*
 * Carves small requests from mapped blocks by advancing a counter in the block's header, and maps
 * large ones on their own. Copies of an allocator share one mapped meta_t, which holds the sizes,
 * a reference count and the list of blocks; the last copy to go unmaps the blocks and then the
 * meta_t. Threads compete by compare-and-swap, on a block's counter to carve and on the list head
 * to add a block.
 */
#include <veloxa/memory/ReentrantAllocator.h>

#include <sys/mman.h>

#include <new>

#include <veloxa/lang/SafeAssert.h>

namespace veloxa::detail {

namespace {

void* reentrant_mmap(std::size_t size) noexcept {
  VELOXA_SAFE_CHECK(size != 0, "zero-sized");
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  VELOXA_SAFE_PCHECK(p != MAP_FAILED, "mmap failed");
  return p;
}

void reentrant_munmap(void* p, std::size_t size) noexcept {
  VELOXA_SAFE_CHECK(p != nullptr, "null-pointer");
  VELOXA_SAFE_CHECK(size != 0, "zero-sized");
  int r = ::munmap(p, size);
  VELOXA_SAFE_PCHECK(r == 0, "munmap failed");
}

// align must be a power of two: alignUp(21, 8) is 28 with the low three bits cleared, 24.
std::size_t alignUp(std::size_t v, std::size_t align) { return (v + align - 1) & ~(align - 1); }

// Gives zero-byte requests a non-null address; deallocate leaves it alone, as 0 is below
// large_size.
unsigned char dummyByte;

}  // namespace

reentrant_allocator_base::reentrant_allocator_base(
    const reentrant_allocator_options& options) noexcept {
  meta_ = static_cast<meta_t*>(reentrant_mmap(sizeof(meta_t)));
  meta_->block_size = std::size_t(1) << options.block_size_lg();
  meta_->large_size = std::size_t(1) << options.large_size_lg();
  new (&meta_->refs) std::atomic<std::size_t>(1);
  new (&meta_->head) std::atomic<node_t*>(nullptr);
}

reentrant_allocator_base::reentrant_allocator_base(const reentrant_allocator_base& that) noexcept {
  obtain(that);
}

reentrant_allocator_base& reentrant_allocator_base::operator=(
    const reentrant_allocator_base& that) noexcept {
  // Self-assignment could drop the last reference and unmap the meta_t that obtain() then reads.
  if (this != &that) {
    release();
    obtain(that);
  }
  return *this;
}

reentrant_allocator_base::~reentrant_allocator_base() { release(); }

void reentrant_allocator_base::obtain(const reentrant_allocator_base& that) noexcept {
  meta_ = that.meta_;
  meta_->refs.fetch_add(1, std::memory_order_relaxed);
}

void reentrant_allocator_base::release() noexcept {
  if (meta_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  node_t* node = meta_->head.load(std::memory_order_acquire);
  while (node) {
    // Read before the unmap, which takes the link with it.
    node_t* next = node->next;
    reentrant_munmap(node, meta_->block_size);
    node = next;
  }
  reentrant_munmap(meta_, sizeof(meta_t));
}

void* reentrant_allocator_base::allocate(std::size_t size, std::size_t align) noexcept {
  if (size == 0) return &dummyByte;
  if (size >= meta_->large_size) return reentrant_mmap(size);
  const std::size_t block_size = meta_->block_size;
  node_t* head = meta_->head.load(std::memory_order_acquire);
  while (true) {
    if (head) {
      std::size_t used = head->size.load(std::memory_order_acquire);
      std::size_t offset = alignUp(used, align);
      // Example with a 16-byte header: 5 unaligned bytes go at offset 16 and leave the counter at
      // 21; 8 bytes aligned to 8 then go at 24 and leave 32.
      if (offset + size <= block_size) {
        if (head->size.compare_exchange_weak(used, offset + size, std::memory_order_acq_rel)) {
          return reinterpret_cast<unsigned char*>(head) + offset;
        }
        continue;  // another thread carved first: look again
      }
    }
    // No block, or it is full: put a new one in front.
    auto* node = static_cast<node_t*>(reentrant_mmap(block_size));
    node->next = head;
    // Counting starts past the header, and must be set before the exchange below makes the node
    // visible to other threads.
    new (&node->size) std::atomic<std::size_t>(sizeof(node_t));
    if (meta_->head.compare_exchange_strong(head, node, std::memory_order_acq_rel)) {
      head = node;
    } else {
      reentrant_munmap(node, block_size);  // lost the race; head holds the winner
    }
  }
}

void reentrant_allocator_base::deallocate(void* p, std::size_t size) noexcept {
  // Carved memory goes back with its block; own mappings go back at once.
  if (size >= meta_->large_size) reentrant_munmap(p, size);
}

}  // namespace veloxa::detail
