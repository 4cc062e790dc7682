/*
 * Allocates, shares and frees byte buffers, and links the elements that view them into circular
 * chains. Two counts rule lifetime: the sharing record's refcount tells when the data may go, and
 * the prefix's userCount tells when a heap block may go. Destroying an element first destroys the
 * rest of its chain, then drops its buffer reference, and operator delete finally gives up its
 * block. Small buffers sit in the same block as their element, so a clone can keep that block
 * allocated after the element is gone.
 */
#include <veloxa/io/IOBuf.h>

#include <cstdlib>
#include <new>

#include <glog/logging.h>

namespace veloxa {

namespace {

// A combined block: prefix, element, sharing record, then the data.
struct HeapFullStorage {
  IOBuf::HeapPrefix prefix;
  alignas(IOBuf) unsigned char buf[sizeof(IOBuf)];
  IOBuf::SharedInfo shared;
};

static_assert(sizeof(IOBuf::HeapPrefix) == 8);
static_assert(sizeof(IOBuf) == 56);
static_assert(sizeof(IOBuf::SharedInfo) == 32);
static_assert(sizeof(HeapFullStorage) == 96);
// operator delete steps back one HeapPrefix from the element pointer, so the element must follow
// the prefix with no gap.
static_assert(offsetof(HeapFullStorage, buf) == 8);

constexpr std::size_t kSharedInfoSize = sizeof(IOBuf::SharedInfo);

void* allocateBlock(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

void initPrefix(IOBuf::HeapPrefix* prefix, std::size_t size, std::uint16_t users) {
  prefix->magic = IOBuf::kHeapMagic;
  new (&prefix->userCount) std::atomic<std::uint16_t>(users);
  prefix->size = size <= UINT32_MAX ? std::uint32_t(size) : 0;
}

}  // namespace

void* IOBuf::operator new(std::size_t size) {
  std::size_t full = size + sizeof(HeapPrefix);
  auto* prefix = static_cast<HeapPrefix*>(allocateBlock(full));
  initPrefix(prefix, full, 1);
  return prefix + 1;
}

void IOBuf::operator delete(void* ptr) {
  if (!ptr) return;
  decrementStorageRefcount(static_cast<HeapPrefix*>(ptr) - 1);
}

// A load below 2 means the caller is the sole user, so the block is freed without the atomic
// subtraction. Otherwise the thread whose subtraction sees 1 frees it.
void IOBuf::decrementStorageRefcount(HeapPrefix* storage) noexcept {
  CHECK(storage->magic == static_cast<uint16_t>(kHeapMagic));
  if (storage->userCount.load(std::memory_order_acquire) < 2 ||
      storage->userCount.fetch_sub(1, std::memory_order_acq_rel) < 2) {
    storage->magic = 0;
    std::free(storage);
  }
}

IOBuf::IOBuf(std::uint8_t* buf, std::size_t capacity, std::uint8_t* data, std::size_t length,
             SharedInfo* info)
    : length_(length), data_(data), capacity_(capacity), buf_(buf), sharedInfo_(info) {}

std::unique_ptr<IOBuf> IOBuf::create(std::size_t capacity) {
  if (static_cast<std::ptrdiff_t>(capacity) < 0) throw std::bad_alloc();
  return capacity <= kMaxCombinedCapacity ? createCombined(capacity) : createSeparate(capacity);
}

std::unique_ptr<IOBuf> IOBuf::createCombined(std::size_t capacity) {
  // A capacity of 100 takes 96 + 100 = 196 bytes in one malloc.
  std::size_t total = sizeof(HeapFullStorage) + capacity;
  if (total < capacity) throw std::bad_alloc();
  auto* storage = static_cast<HeapFullStorage*>(allocateBlock(total));
  initPrefix(&storage->prefix, total, 2);  // the element and the data
  auto* info = new (&storage->shared) SharedInfo();
  info->freeFn = [](void*, void*) {};  // the data lives in the block
  info->storageType = StorageType::kHeapFullStorage;
  auto* data = reinterpret_cast<std::uint8_t*>(storage + 1);
  return std::unique_ptr<IOBuf>(new (storage->buf) IOBuf(data, capacity, data, 0, info));
}

void IOBuf::allocExtBuffer(std::size_t minCapacity, std::uint8_t** bufReturn,
                           SharedInfo** infoReturn, std::size_t* capacityReturn) {
  // Rounds up to a multiple of 8 so that the SharedInfo placed behind the data is aligned. A
  // request of 1025 becomes 1032 bytes of data and 1064 in total; a sum that wraps comes out
  // smaller than its input and throws.
  std::size_t rounded = (minCapacity + 7) & ~std::size_t(7);
  if (rounded < minCapacity) throw std::bad_alloc();
  std::size_t total = rounded + kSharedInfoSize;
  if (total < rounded) throw std::bad_alloc();
  auto* buf = static_cast<std::uint8_t*>(allocateBlock(total));
  auto* info = new (buf + rounded) SharedInfo();
  info->storageType = StorageType::kExtAllocated;
  *bufReturn = buf;
  *infoReturn = info;
  *capacityReturn = total - kSharedInfoSize;
}

std::unique_ptr<IOBuf> IOBuf::createSeparate(std::size_t capacity) {
  std::uint8_t* buf;
  SharedInfo* info;
  std::size_t actual;
  allocExtBuffer(capacity, &buf, &info, &actual);
  try {
    return std::unique_ptr<IOBuf>(new IOBuf(buf, actual, buf, 0, info));
  } catch (...) {
    // No element owns the block yet; the record lies inside it and goes with it.
    std::free(buf);
    throw;
  }
}

std::unique_ptr<IOBuf> IOBuf::takeOwnership(void* buf, std::size_t capacity, std::size_t length,
                                            FreeFunction freeFn, void* userData) {
  auto* info = new SharedInfo();
  info->freeFn = freeFn;
  info->userData = userData;
  info->storageType = StorageType::kHeapOnly;
  auto* bytes = static_cast<std::uint8_t*>(buf);
  // If the element cannot be allocated, only the record is deleted; the caller still owns buf.
  try {
    return std::unique_ptr<IOBuf>(new IOBuf(bytes, capacity, bytes, length, info));
  } catch (...) {
    delete info;
    throw;
  }
}

IOBuf::~IOBuf() {
  // Each victim is unlinked before deletion, so its own destructor finds a chain of one and does
  // not recurse along the list.
  while (next_ != this) {
    IOBuf* victim = next_;
    victim->unlink();
    delete victim;  // runs its destructor (dropping its buffer) and frees it
  }
  decrementRefcount();
}

void IOBuf::unlink() noexcept {
  prev_->next_ = next_;
  next_->prev_ = prev_;
  next_ = this;
  prev_ = this;
}

void IOBuf::decrementRefcount() noexcept {
  SharedInfo* info = sharedInfo_;
  if (!info) return;
  if (info->refcount.load(std::memory_order_acquire) >= 2 &&
      info->refcount.fetch_sub(1, std::memory_order_acq_rel) >= 2) {
    return;  // others still use the buffer
  }
  // Read now, because for kExtAllocated the record lies in the block that freeExtBuffer frees.
  StorageType kind = info->storageType;
  freeExtBuffer(info, buf_);
  releaseStorage(info, kind);
  sharedInfo_ = nullptr;
}

void IOBuf::freeExtBuffer(SharedInfo* info, std::uint8_t* buf) noexcept {
  // Detach the observers first: a record at the end of the data block goes
  // away with the buffer.
  SharedInfoObserverEntryBase* observers = info->observerListHead;
  info->observerListHead = nullptr;
  if (info->freeFn) {
    info->freeFn(buf, info->userData);
  } else {
    std::free(buf);
  }
  if (observers) {
    SharedInfoObserverEntryBase* entry = observers;
    // The list is circular: next is read before the entry is deleted, and the walk stops on
    // reaching the first address again.
    do {
      SharedInfoObserverEntryBase* next = entry->next;
      entry->afterFreeExtBuffer();
      delete entry;
      entry = next;
    } while (entry != observers);
  }
}

void IOBuf::releaseStorage(SharedInfo* info, StorageType kind) noexcept {
  switch (kind) {
    case StorageType::kHeapOnly:
      delete info;
      break;
    case StorageType::kHeapFullStorage: {
      auto* storage = reinterpret_cast<HeapFullStorage*>(reinterpret_cast<unsigned char*>(info) -
                                                         offsetof(HeapFullStorage, shared));
      if (reinterpret_cast<unsigned char*>(this) == storage->buf) {
        // Only this element remains in the block; its release frees it.
        storage->prefix.userCount.store(1, std::memory_order_release);
      } else {
        // The last reference belongs to a clone in another block, so this drops the data's share;
        // if the original element is already gone, that frees the block.
        decrementStorageRefcount(&storage->prefix);
      }
      break;
    }
    case StorageType::kExtAllocated:
    case StorageType::kInvalid:
      break;
  }
}

std::size_t IOBuf::countChainElements() const {
  std::size_t n = 1;
  for (const IOBuf* p = next_; p != this; p = p->next_) ++n;
  return n;
}

// other->prev_ is the tail of the incoming chain, so both ends are joined in constant time. Called
// on a head, this puts the new chain at the tail: A, B plus C, D gives A, B, C, D.
void IOBuf::prependChain(std::unique_ptr<IOBuf>&& iobuf) {
  IOBuf* other = iobuf.release();
  IOBuf* otherTail = other->prev_;
  prev_->next_ = other;
  other->prev_ = prev_;
  otherTail->next_ = this;
  prev_ = otherTail;
}

// Inserting before next_ is the same as inserting right after this element, also when next_ is the
// element itself.
void IOBuf::appendChain(std::unique_ptr<IOBuf>&& iobuf) { next_->prependChain(std::move(iobuf)); }

std::unique_ptr<IOBuf> IOBuf::cloneOne() const {
  if (sharedInfo_) sharedInfo_->refcount.fetch_add(1, std::memory_order_acq_rel);
  return std::unique_ptr<IOBuf>(new IOBuf(buf_, capacity_, data_, length_, sharedInfo_));
}

bool IOBuf::isSharedOne() const {
  return sharedInfo_ &&
         (sharedInfo_->externallyShared || sharedInfo_->refcount.load(std::memory_order_acquire) > 1);
}

bool IOBuf::empty() const {
  const IOBuf* p = this;
  do {
    if (p->length_ != 0) return false;
    p = p->next_;
  } while (p != this);
  return true;
}

std::size_t IOBuf::computeChainDataLength() const {
  std::size_t total = length_;
  for (const IOBuf* p = next_; p != this; p = p->next_) total += p->length_;
  return total;
}

IOBuf::Iterator::Iterator(const IOBuf* head, const IOBuf* pos) : head_(head), pos_(pos) {
  if (pos_) setVal();
}

IOBuf::Iterator& IOBuf::Iterator::operator++() {
  pos_ = pos_->next();
  if (pos_ == head_) {
    // Wrapped around: become the all-zero end iterator.
    head_ = nullptr;
    pos_ = nullptr;
    val_ = {nullptr, nullptr};
  } else {
    setVal();
  }
  return *this;
}

}  // namespace veloxa
