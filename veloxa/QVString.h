/*
 * Overlays three layouts on the same three words and tells them apart by the top two bits of the
 * last byte. basic_qvstring is the public face and forwards to one qvstring_core, which picks its
 * action by category. Reads go through data(); writes go through mutableData() or expandNoinit(),
 * which give a shared block a private copy before new characters are written. Growth runs from
 * expandNoinit() to reserve() and may turn a small string into a medium or large one. The
 * characters are followed by a zero in each layout, which is why c_str() is simply data().
 */
#pragma once
// A 24-byte string: up to 23 characters inline, up to 254 in a private heap
// buffer, longer ones in a reference-counted block that copies share until
// one of them writes.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veloxa {

// Grows a heap buffer holding currentSize used bytes out of currentCapacity to
// newCapacity bytes. A mostly empty buffer is copied by hand (only the used
// bytes) instead of through the system's reallocation.
void* smartRealloc(void* p, std::size_t currentSize, std::size_t currentCapacity,
                   std::size_t newCapacity);

namespace detail {
[[noreturn]] void throwQvstringNullInit();
[[noreturn]] void throwBadAlloc();
[[noreturn]] void throwLengthError();
inline void* checkedMalloc(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) throwBadAlloc();
  return p;
}
}  // namespace detail

template <class Char>
class qvstring_core {
  static_assert(sizeof(Char) == 1, "only narrow characters are stored");

 public:
  // The tags occupy the top two bits of the last byte. Small can be zero because its last byte
  // holds at most 23, which leaves both bits clear.
  enum class Category : std::uint8_t { isSmall = 0, isMedium = 0x80, isLarge = 0x40 };
  static constexpr std::size_t maxSmallSize = 23;
  static constexpr std::size_t maxMediumSize = 254;
  static constexpr std::size_t kCapacityMask = 0x3FFFFFFFFFFFFFFFull;

  qvstring_core() noexcept { reset(); }

  // With disableSSO unset, 23 characters stay inline, 24 get a private buffer and 255 a counted
  // block. With it set, even an empty text gets a medium buffer.
  qvstring_core(const Char* data, std::size_t size, bool disableSSO = false) {
    if (!disableSSO && size <= maxSmallSize) {
      initSmall(data, size);
    } else if (size <= maxMediumSize) {
      initMedium(data, size);
    } else {
      initLarge(data, size);
    }
  }

  // Small and medium copies are independent of the source at once; a large copy costs one count
  // increment and postpones the character copy to the first write.
  qvstring_core(const qvstring_core& rhs) {
    switch (rhs.category()) {
      case Category::isSmall:
        std::memcpy(static_cast<void*>(this), &rhs, sizeof(*this));
        break;
      case Category::isMedium:
        initMedium(rhs.ml_.data_, rhs.ml_.size_);
        break;
      case Category::isLarge:
        ml_ = rhs.ml_;
        RefCounted::incrementRefs(ml_.data_);
        break;
    }
  }

  qvstring_core(qvstring_core&& rhs) noexcept {
    std::memcpy(static_cast<void*>(this), &rhs, sizeof(*this));
    // The source becomes an empty small string, so its destructor does not release the buffer that
    // now belongs to this object.
    rhs.reset();
  }

  qvstring_core& operator=(const qvstring_core&) = delete;

  ~qvstring_core() noexcept {
    if (category() != Category::isSmall) destroyMediumLarge();
  }

  // Swapping the raw words works for each category, since no layout stores a pointer into the
  // object itself; data() works out the inline address when asked.
  void swap(qvstring_core& rhs) noexcept {
    MediumLarge t = ml_;
    ml_ = rhs.ml_;
    rhs.ml_ = t;
  }

  Category category() const noexcept { return Category(bytes()[lastByte] & 0xC0); }
  std::size_t size() const noexcept {
    return category() == Category::isSmall ? smallSize() : ml_.size_;
  }
  std::size_t capacity() const noexcept {
    // For a shared block the answer is its size, so expandNoinit() sees no spare room and takes
    // the reserve() path, which makes the private copy.
    switch (category()) {
      case Category::isSmall:
        return maxSmallSize;
      case Category::isMedium:
        return ml_.capacity();
      case Category::isLarge:
        // A shared block is never written: nothing beyond the size is usable.
        return RefCounted::refs(ml_.data_) > 1 ? ml_.size_ : ml_.capacity();
    }
    return 0;
  }
  const Char* data() const noexcept {
    return category() == Category::isSmall ? small_ : ml_.data_;
  }
  const Char* c_str() const noexcept { return data(); }

  // Characters that may be written: a shared large block is copied first.
  Char* mutableData() {
    switch (category()) {
      case Category::isSmall:
        return small_;
      case Category::isMedium:
        return ml_.data_;
      case Category::isLarge:
        // Fetch the pointer again after copying the string: a copy made later shares this block,
        // and writing through an old pointer would change both.
        if (RefCounted::refs(ml_.data_) > 1) unshare();
        return ml_.data_;
    }
    return nullptr;
  }

  bool isShared() const noexcept {
    return category() == Category::isLarge && RefCounted::refs(ml_.data_) > 1;
  }
  std::size_t largeRefCount() const noexcept {
    return category() == Category::isLarge ? RefCounted::refs(ml_.data_) : 0;
  }

  // Capacity is never reduced here. On a shared large block even a small request makes a private
  // copy.
  void reserve(std::size_t minCapacity, bool disableSSO = false) {
    switch (category()) {
      case Category::isSmall:
        reserveSmall(minCapacity, disableSSO);
        break;
      case Category::isMedium:
        reserveMedium(minCapacity);
        break;
      case Category::isLarge:
        reserveLarge(minCapacity);
        break;
    }
  }

  // Grows the size by delta without filling the new characters; answers the
  // first new character.
  Char* expandNoinit(std::size_t delta, bool expGrowth = false, bool disableSSO = false) {
    std::size_t sz, newSz;
    if (category() == Category::isSmall) {
      sz = size();
      newSz = sz + delta;
      if (!disableSSO && newSz <= maxSmallSize) {
        setSmallSize(newSz);
        return small_ + sz;
      }
      // Growing by one from 23 characters asks for max(24, 46) = 46, so the next appends need no
      // new allocation. The result is no longer small, which lets the code below use ml_ directly.
      reserveSmall(expGrowth ? std::max(newSz, 2 * maxSmallSize) : newSz, disableSSO);
    } else {
      sz = ml_.size_;
      newSz = sz + delta;
      if (newSz < sz) detail::throwLengthError();
      std::size_t usable = capacity();
      if (newSz > usable) {
        // Growth is by about half: a full medium buffer of 46 asks for 70. For a shared block the
        // base is its size, so 300 characters plus one ask for max(301, 451) = 451.
        reserve(expGrowth ? std::max(newSz, usable * 3 / 2 + 1) : newSz);
      }
    }
    ml_.size_ = newSz;
    ml_.data_[newSz] = Char(0);
    return ml_.data_ + sz;
  }

  // The caller must keep delta at or below size(). Medium and unshared large strings keep their
  // buffer and category, however short they become.
  void shrink(std::size_t delta) {
    std::size_t newSz = size() - delta;
    if (category() == Category::isSmall) {
      setSmallSize(newSz);
    } else if (category() == Category::isMedium || RefCounted::refs(ml_.data_) == 1) {
      ml_.size_ = newSz;
      ml_.data_[newSz] = Char(0);
    } else {
      // Shared: build a fresh string of the shorter text.
      qvstring_core(ml_.data_, newSz).swap(*this);
    }
  }

  // Takes over a malloc'ed, zero-terminated buffer of n characters: kept as
  // it is when it fits the medium category, else copied and freed.
  void adoptMallocated(Char* p, std::size_t n) {
    // The buffer is kept only in this range because a medium string is released with plain free(),
    // while a large one needs a count in front of its characters. The capacity is set to n, as
    // nothing more is known about the room behind the terminator.
    if (n > maxSmallSize && n <= maxMediumSize) {
      if (category() != Category::isSmall) destroyMediumLarge();
      ml_.data_ = p;
      ml_.size_ = n;
      ml_.setCapacity(n, Category::isMedium);
      return;
    }
    qvstring_core tmp(p, n);
    std::free(p);
    swap(tmp);
  }

  // Valid only for a medium or large string. The fields are left as they were, so the caller must
  // overwrite them or be ending the object's life.
  void destroyMediumLarge() noexcept {
    if (category() == Category::isMedium) {
      std::free(ml_.data_);
    } else {
      RefCounted::decrementRefs(ml_.data_);
    }
  }

 private:
  static constexpr std::size_t lastByte = sizeof(std::size_t) * 3 - 1;

  struct MediumLarge {
    Char* data_;
    std::size_t size_;
    std::size_t capacity_;
    std::size_t capacity() const { return capacity_ & kCapacityMask; }
    void setCapacity(std::size_t cap, Category cat) {
      // The category goes into the top byte of the word: capacity 100 as medium is stored as
      // 0x8000000000000064. On a little-endian machine that is the last byte of the object, the
      // one category() reads. capacity() masks the two tag bits off again.
      capacity_ = cap | (std::size_t(cat) << (8 * (sizeof(std::size_t) - 1)));
    }
  };

  // Heap block of a large string: the count, then the characters, of which data_[1] only marks the
  // start. ml_.data_ points at the characters, and fromData() steps back by dataOffset() to find
  // the count.
  struct RefCounted {
    std::atomic<std::size_t> refCount_;
    Char data_[1];

    static constexpr std::size_t dataOffset() { return offsetof(RefCounted, data_); }
    static RefCounted* fromData(Char* p) {
      return reinterpret_cast<RefCounted*>(reinterpret_cast<unsigned char*>(p) - dataOffset());
    }
    static std::size_t refs(Char* p) {
      return fromData(p)->refCount_.load(std::memory_order_acquire);
    }
    static void incrementRefs(Char* p) {
      fromData(p)->refCount_.fetch_add(1, std::memory_order_acq_rel);
    }
    static void decrementRefs(Char* p) {
      RefCounted* dis = fromData(p);
      // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
      // acquire-release order makes the other holders' earlier accesses complete before the block
      // is freed.
      if (dis->refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(dis);
    }
    // With an 8-byte count, 300 characters need 300 + 8 + 1 = 309 bytes. A sum that wraps around
    // is refused instead of yielding a block that is too small.
    static std::size_t allocSize(std::size_t capacity) {
      // Count, characters and terminator.
      if (capacity == ~std::size_t(0) || capacity + dataOffset() + 1 < capacity)
        detail::throwLengthError();
      return capacity + dataOffset() + 1;
    }
    static RefCounted* create(std::size_t capacity) {
      auto* result = static_cast<RefCounted*>(detail::checkedMalloc(allocSize(capacity)));
      new (&result->refCount_) std::atomic<std::size_t>(1);
      return result;
    }
    static RefCounted* create(const Char* data, std::size_t size, std::size_t capacity) {
      RefCounted* result = create(capacity);
      if (size > 0) std::memcpy(result->data_, data, size);
      return result;
    }
    // Call this only with a count of 1: the block may move, and other strings would keep the old
    // address. The count lies within the used bytes passed on, so it travels with the characters.
    static RefCounted* reallocate(Char* data, std::size_t currentSize,
                                  std::size_t currentCapacity, std::size_t newCapacity) {
      RefCounted* dis = fromData(data);
      auto* result = static_cast<RefCounted*>(smartRealloc(
          dis, currentSize + dataOffset() + 1, allocSize(currentCapacity), allocSize(newCapacity)));
      return result;
    }
  };

  union {
    Char small_[sizeof(MediumLarge) / sizeof(Char)];
    MediumLarge ml_{};  // all words start defined, whatever the category
  };

  unsigned char* bytes() noexcept { return reinterpret_cast<unsigned char*>(small_); }
  const unsigned char* bytes() const noexcept {
    return reinterpret_cast<const unsigned char*>(small_);
  }

  void reset() noexcept { setSmallSize(0); }

  // A small string keeps maxSmallSize - size (0 to 23) in its last byte; its
  // size is read as at most maxSmallSize, which the arithmetic of the growth
  // paths (sizes plus one, new capacities) relies on.
  std::size_t smallSize() const noexcept {
    return maxSmallSize - std::min<std::size_t>(bytes()[lastByte], maxSmallSize);
  }

  // Size 5 stores 18 in the last byte. At size 23 it stores 0, and that same byte then serves as
  // the terminator, which is how 23 characters fit in 24 bytes.
  void setSmallSize(std::size_t s) noexcept {
    bytes()[lastByte] = static_cast<unsigned char>(maxSmallSize - s);
    small_[s] = Char(0);
  }

  void initSmall(const Char* data, std::size_t size) {
    // The check allows a null pointer together with size 0.
    if (size > 0) std::memcpy(small_, data, size);
    setSmallSize(size);
  }

  // The capacity equals the size, so a copy of a medium string drops the spare room of its source.
  void initMedium(const Char* data, std::size_t size) {
    auto* p = static_cast<Char*>(detail::checkedMalloc(size + 1));
    if (size > 0) std::memcpy(p, data, size);
    p[size] = Char(0);
    ml_.data_ = p;
    ml_.size_ = size;
    ml_.setCapacity(size, Category::isMedium);
  }

  void initLarge(const Char* data, std::size_t size) {
    RefCounted* rc = RefCounted::create(data, size, size);
    rc->data_[size] = Char(0);
    ml_.data_ = rc->data_;
    ml_.size_ = size;
    ml_.setCapacity(size, Category::isLarge);
  }

  void reserveSmall(std::size_t minCapacity, bool disableSSO) {
    if (!disableSSO && minCapacity <= maxSmallSize) return;
    std::size_t sz = size();
    if (minCapacity <= maxMediumSize) {
      auto* p = static_cast<Char*>(detail::checkedMalloc(minCapacity + 1));
      // The characters are copied out before any ml_ field is set, because those fields overlay
      // small_. The extra byte is the terminator.
      std::memcpy(p, small_, sz + 1);
      ml_.data_ = p;
      ml_.size_ = sz;
      ml_.setCapacity(minCapacity, Category::isMedium);
    } else {
      RefCounted* rc = RefCounted::create(minCapacity);
      std::memcpy(rc->data_, small_, sz + 1);
      ml_.data_ = rc->data_;
      ml_.size_ = sz;
      ml_.setCapacity(minCapacity, Category::isLarge);
    }
  }

  void reserveMedium(std::size_t minCapacity) {
    // Past this point the buffer grows. Up to 254 it stays medium; beyond that the characters move
    // to a counted block, which needs a fresh allocation because the count comes first.
    if (minCapacity <= ml_.capacity()) return;
    if (minCapacity <= maxMediumSize) {
      ml_.data_ = static_cast<Char*>(
          smartRealloc(ml_.data_, ml_.size_ + 1, ml_.capacity() + 1, minCapacity + 1));
      ml_.setCapacity(minCapacity, Category::isMedium);
    } else {
      RefCounted* rc = RefCounted::create(minCapacity);
      std::memcpy(rc->data_, ml_.data_, ml_.size_ + 1);
      std::free(ml_.data_);
      ml_.data_ = rc->data_;
      ml_.setCapacity(minCapacity, Category::isLarge);
    }
  }

  void reserveLarge(std::size_t minCapacity) {
    if (RefCounted::refs(ml_.data_) > 1) {
      // Copying and growing happen in a single allocation here, rather than one for the private
      // copy and another for the larger capacity.
      unshare(minCapacity);
    } else if (minCapacity > ml_.capacity()) {
      RefCounted* rc =
          RefCounted::reallocate(ml_.data_, ml_.size_, ml_.capacity(), minCapacity);
      ml_.data_ = rc->data_;
      ml_.setCapacity(minCapacity, Category::isLarge);
    }
  }

  // Gives this string its own block with room for at least the old capacity. The reference to the
  // old block is dropped only after the copy, since the other holders may let go meanwhile and
  // this could be the last one.
  void unshare(std::size_t minCapacity = 0) {
    std::size_t cap = std::max(minCapacity, ml_.capacity());
    RefCounted* rc = RefCounted::create(cap);
    std::memcpy(rc->data_, ml_.data_, ml_.size_ + 1);
    RefCounted::decrementRefs(ml_.data_);
    ml_.data_ = rc->data_;
    ml_.setCapacity(cap, Category::isLarge);
  }
};

template <class Char, class Storage = qvstring_core<Char>>
class basic_qvstring {
 public:
  using value_type = Char;
  using size_type = std::size_t;
  using iterator = Char*;
  using const_iterator = const Char*;
  static constexpr size_type npos = size_type(-1);

  basic_qvstring() noexcept = default;
  basic_qvstring(const Char* s, size_type n) : store_(s, n) {}
  basic_qvstring(const Char* s) : store_(s, checkedLength(s)) {}
  basic_qvstring(std::basic_string_view<Char> s) : store_(s.data(), s.size()) {}
  basic_qvstring(const std::basic_string<Char>& s) : store_(s.data(), s.size()) {}
  basic_qvstring(const basic_qvstring&) = default;
  basic_qvstring(basic_qvstring&&) noexcept = default;

  basic_qvstring& operator=(const basic_qvstring& rhs) {
    // The copy is made before the swap, so a failed allocation leaves this string unchanged. The
    // temporary then releases the old contents.
    if (this != &rhs) basic_qvstring(rhs).swap(*this);
    return *this;
  }
  basic_qvstring& operator=(basic_qvstring&& rhs) noexcept {
    if (this != &rhs) {
      // Moving through a temporary leaves rhs empty and frees the old contents at the end of this
      // block.
      basic_qvstring tmp(std::move(rhs));
      swap(tmp);
    }
    return *this;
  }

  void swap(basic_qvstring& rhs) noexcept { store_.swap(rhs.store_); }

  // Takes ownership of a malloc'ed, zero-terminated buffer of n characters.
  static basic_qvstring fromMallocated(Char* p, size_type n) {
    basic_qvstring s;
    s.store_.adoptMallocated(p, n);
    return s;
  }

  size_type size() const noexcept { return store_.size(); }
  size_type length() const noexcept { return size(); }
  size_type capacity() const noexcept { return store_.capacity(); }
  bool empty() const noexcept { return size() == 0; }
  const Char* data() const noexcept { return store_.data(); }
  const Char* c_str() const noexcept { return store_.c_str(); }
  const Char* begin() const noexcept { return data(); }
  const Char* end() const noexcept { return data() + size(); }
  // Returns a copy of the character, so reading never forces a shared block to be copied; to
  // write, use mutableData().
  Char operator[](size_type i) const noexcept { return data()[i]; }
  Char* mutableData() { return store_.mutableData(); }

  void reserve(size_type n) { store_.reserve(n); }
  void clear() { store_.shrink(size()); }

  basic_qvstring& append(const Char* s, size_type n) {
    if (n == 0) return *this;
    const Char* oldData = data();
    size_type oldSize = size();
    // This must be settled before the growth, which may free the old buffer or overwrite the
    // inline characters with the heap fields. Appending a string to itself takes this path with
    // offset 0.
    bool inside = s >= oldData && s < oldData + oldSize;
    size_type offset = size_type(s - oldData);
    Char* dest = store_.expandNoinit(n, /*expGrowth=*/true);
    if (inside) {
      // The source may have moved with the buffer: copy from the same offset.
      std::memmove(dest, data() + offset, n);
    } else {
      std::memcpy(dest, s, n);
    }
    return *this;
  }
  basic_qvstring& append(const Char* s) { return append(s, checkedLength(s)); }
  basic_qvstring& append(const basic_qvstring& s) { return append(s.data(), s.size()); }
  basic_qvstring& append(std::basic_string_view<Char> s) { return append(s.data(), s.size()); }
  void push_back(Char c) { *store_.expandNoinit(1, true) = c; }

  basic_qvstring& operator+=(const basic_qvstring& s) { return append(s); }
  basic_qvstring& operator+=(const Char* s) { return append(s); }
  basic_qvstring& operator+=(std::basic_string_view<Char> s) { return append(s); }
  basic_qvstring& operator+=(Char c) {
    push_back(c);
    return *this;
  }

  std::basic_string<Char> toStdString() const { return std::basic_string<Char>(data(), size()); }
  // The view refers to this string's own characters, so it must not be used after the string is
  // changed or destroyed.
  operator std::basic_string_view<Char>() const noexcept { return {data(), size()}; }

  const Storage& core() const noexcept { return store_; }

  friend bool operator==(const basic_qvstring& a, const basic_qvstring& b) {
    return std::basic_string_view<Char>(a) == std::basic_string_view<Char>(b);
  }
  friend bool operator==(const basic_qvstring& a, const Char* b) {
    return std::basic_string_view<Char>(a) == std::basic_string_view<Char>(b);
  }
  friend std::basic_ostream<Char>& operator<<(std::basic_ostream<Char>& os,
                                              const basic_qvstring& s) {
    return os.write(s.data(), std::streamsize(s.size()));
  }

 private:
  static size_type checkedLength(const Char* s) {
    // Covers the constructor and append() that take only a pointer; the overloads with an explicit
    // length do not pass through here.
    if (!s) detail::throwQvstringNullInit();
    return std::char_traits<Char>::length(s);
  }

  Storage store_;
};

using qvstring = basic_qvstring<char>;

}  // namespace veloxa
