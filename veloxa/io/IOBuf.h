#pragma once
// A window of bytes inside a buffer, linked into a circular chain with other
// windows; buffers are shared by reference count among the windows that
// point into them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace veloxa {

class IOBuf {
 public:
  using FreeFunction = void (*)(void* buf, void* userData);

  // Told after a shared buffer has been freed.
  struct SharedInfoObserverEntryBase {
    SharedInfoObserverEntryBase* prev{this};
    SharedInfoObserverEntryBase* next{this};
    virtual ~SharedInfoObserverEntryBase() = default;
    virtual void afterFreeExtBuffer() noexcept = 0;
  };

  enum class StorageType : std::uint8_t { kInvalid = 0, kHeapOnly = 1, kHeapFullStorage = 2, kExtAllocated = 3 };

  struct SharedInfo {
    FreeFunction freeFn{nullptr};
    void* userData{nullptr};
    SharedInfoObserverEntryBase* observerListHead{nullptr};
    std::atomic<std::uint32_t> refcount{1};
    bool externallyShared{false};
    StorageType storageType{StorageType::kInvalid};
    std::atomic<std::uint8_t> observerListLock{0};
  };

  static constexpr std::size_t kMaxCombinedCapacity = 1024;

  // A new empty element of at least the given capacity: up to 1024 bytes in
  // one block with its data, above that with a separate data block.
  static std::unique_ptr<IOBuf> create(std::size_t capacity);
  static std::unique_ptr<IOBuf> createCombined(std::size_t capacity);
  static std::unique_ptr<IOBuf> createSeparate(std::size_t capacity);
  // Wraps a caller's buffer; freeFn (or free() when null) releases it.
  static std::unique_ptr<IOBuf> takeOwnership(void* buf, std::size_t capacity, std::size_t length,
                                              FreeFunction freeFn = nullptr,
                                              void* userData = nullptr);

  // One block holding the data and, at its end, the sharing record.
  static void allocExtBuffer(std::size_t minCapacity, std::uint8_t** bufReturn,
                             SharedInfo** infoReturn, std::size_t* capacityReturn);

  IOBuf(const IOBuf&) = delete;
  IOBuf& operator=(const IOBuf&) = delete;
  // Destroys the whole chain this element heads.
  ~IOBuf();

  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, void* place) noexcept { return place; }
  static void operator delete(void* ptr);
  static void operator delete(void*, void*) noexcept {}

  const std::uint8_t* data() const { return data_; }
  std::uint8_t* writableData() { return data_; }
  const std::uint8_t* buffer() const { return buf_; }
  std::size_t length() const { return length_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t headroom() const { return std::size_t(data_ - buf_); }
  std::size_t tailroom() const { return std::size_t(buf_ + capacity_ - (data_ + length_)); }
  // Grows the window by n bytes of tail room (the caller has written them).
  void append(std::size_t n) { length_ += n; }
  // Moves the window start forward by n bytes.
  void advance(std::size_t n) { data_ += n; }

  IOBuf* next() { return next_; }
  const IOBuf* next() const { return next_; }
  IOBuf* prev() { return prev_; }
  const IOBuf* prev() const { return prev_; }
  bool isChained() const { return next_ != this; }
  std::size_t countChainElements() const;

  // Inserts the chain iobuf at the end of this element's chain.
  void prependChain(std::unique_ptr<IOBuf>&& iobuf);
  // Inserts the chain iobuf right after this element.
  void appendChain(std::unique_ptr<IOBuf>&& iobuf);

  // A new element sharing this element's buffer.
  std::unique_ptr<IOBuf> cloneOne() const;
  bool isSharedOne() const;
  const SharedInfo* sharedInfo() const { return sharedInfo_; }

  bool empty() const;
  std::size_t computeChainDataLength() const;

  // Iterates over the byte ranges of the chain.
  class Iterator {
   public:
    struct Range {
      const std::uint8_t* b;
      const std::uint8_t* e;
      std::size_t size() const { return std::size_t(e - b); }
    };
    Iterator() = default;
    Iterator(const IOBuf* head, const IOBuf* pos);
    const Range& operator*() const { return val_; }
    const Range* operator->() const { return &val_; }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return pos_ == o.pos_; }
    bool operator!=(const Iterator& o) const { return !(*this == o); }

   private:
    void setVal() { val_ = {pos_->data(), pos_->data() + pos_->length()}; }
    const IOBuf* head_{nullptr};
    const IOBuf* pos_{nullptr};
    Range val_{nullptr, nullptr};
  };
  Iterator cbegin() const { return Iterator(this, this); }
  Iterator cend() const { return Iterator(); }
  Iterator begin() const { return cbegin(); }
  Iterator end() const { return cend(); }

  // Heap blocks from the element allocator start with this prefix.
  struct HeapPrefix {
    std::uint16_t magic;
    std::atomic<std::uint16_t> userCount;
    std::uint32_t size;
  };
  static constexpr std::uint16_t kHeapMagic = 0xA5A5;

 private:
  IOBuf(std::uint8_t* buf, std::size_t capacity, std::uint8_t* data, std::size_t length,
        SharedInfo* info);

  void decrementRefcount() noexcept;
  void unlink() noexcept;
  static void freeExtBuffer(SharedInfo* info, std::uint8_t* buf) noexcept;
  void releaseStorage(SharedInfo* info, StorageType kind) noexcept;
  static void decrementStorageRefcount(HeapPrefix* storage) noexcept;

  std::size_t length_{0};
  std::uint8_t* data_{nullptr};
  std::size_t capacity_{0};
  std::uint8_t* buf_{nullptr};
  IOBuf* next_{this};
  IOBuf* prev_{this};
  SharedInfo* sharedInfo_{nullptr};
};

}  // namespace veloxa
