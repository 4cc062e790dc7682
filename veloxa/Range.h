/*
 * Holds two iterators and nothing else, so the viewed sequence must outlive the view. A view is
 * built from a pointer pair, a pointer and a length or, for const char* only, a string; trimming
 * moves the ends without touching the data. The checked trims throw before changing anything,
 * while the unchecked ones leave the bounds to the caller.
 */
#pragma once
// Non-owning view of a contiguous sequence, mostly of characters.
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace veloxa {

template <class Iter>
class Range {
 public:
  using value_type = typename std::iterator_traits<Iter>::value_type;
  using size_type = std::size_t;
  using iterator = Iter;
  using const_iterator = Iter;

  constexpr Range() : b_(), e_() {}
  constexpr Range(Iter begin, Iter end) : b_(begin), e_(end) {}
  constexpr Range(Iter begin, size_type size) : b_(begin), e_(begin + size) {}

  template <class I = Iter, std::enable_if_t<std::is_same_v<I, const char*>, int> = 0>
  constexpr Range(const char* str) : b_(str), e_(str + std::char_traits<char>::length(str)) {}
  template <class I = Iter, std::enable_if_t<std::is_same_v<I, const char*>, int> = 0>
  Range(const std::string& str) : b_(str.data()), e_(str.data() + str.size()) {}
  template <class I = Iter, std::enable_if_t<std::is_same_v<I, const char*>, int> = 0>
  constexpr Range(std::string_view str) : b_(str.data()), e_(str.data() + str.size()) {}

  constexpr Iter begin() const { return b_; }
  constexpr Iter end() const { return e_; }
  constexpr Iter data() const { return b_; }
  constexpr size_type size() const { return size_type(e_ - b_); }
  constexpr bool empty() const { return b_ == e_; }
  // Nothing is checked here, in back() or in operator[]: the element must exist.
  constexpr value_type front() const { return *b_; }
  constexpr value_type back() const { return e_[-1]; }
  constexpr value_type operator[](size_type i) const { return b_[i]; }

  void advance(size_type n) {
    if (n > size()) throw std::out_of_range("index out of range");
    b_ += n;
  }
  void subtract(size_type n) {
    if (n > size()) throw std::out_of_range("index out of range");
    e_ -= n;
  }
  void uncheckedAdvance(size_type n) { b_ += n; }
  void uncheckedSubtract(size_type n) { e_ -= n; }
  void assign(Iter begin, Iter end) { b_ = begin; e_ = end; }
  void reset(Iter begin, size_type size) { b_ = begin; e_ = begin + size; }

  // A first equal to size() gives an empty range, and length is cut to what remains: on 5
  // characters, subpiece(3, 10) takes min(10, 2) = 2.
  constexpr Range subpiece(size_type first, size_type length = std::string::npos) const {
    if (first > size()) throw std::out_of_range("index out of range");
    return Range(b_ + first, b_ + first + std::min(length, size() - first));
  }

  // size() is passed as a byte count, so this comparison is meant for one-byte elements.
  bool startsWith(const Range& other) const {
    return size() >= other.size() && std::memcmp(b_, other.b_, other.size()) == 0;
  }
  bool endsWith(const Range& other) const {
    return size() >= other.size() &&
           std::memcmp(e_ - other.size(), other.b_, other.size()) == 0;
  }

  std::string str() const { return std::string(b_, e_); }
  std::string toString() const { return str(); }
  constexpr operator std::string_view() const { return std::string_view(b_, size()); }

  // The size test keeps memcmp from being called with the null pointers of default-made ranges.
  friend bool operator==(const Range& a, const Range& b) {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.b_, b.b_, a.size()) == 0);
  }

 private:
  Iter b_;
  Iter e_;
};

using StringPiece = Range<const char*>;
using MutableStringPiece = Range<char*>;
using ByteRange = Range<const unsigned char*>;

}  // namespace veloxa
