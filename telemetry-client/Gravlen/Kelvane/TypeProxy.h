/*
 * Gives record fields a common polymorphic holder with three states: unset, explicit null and
 * holding a value. TypeProxy keeps the set flag and the holder count, while the derived classes
 * keep the value and say whether there is one, so both halves must change together. Double
 * dispatch through the visitors recovers the concrete class, and a kind character names it without
 * a cast. TypeProxyPointer lets several holders share one proxy, so makeUnique() has to come
 * before a change that the other holders must not see.
 */
#pragma once
// Value proxies: each field of a record is held by one. A proxy knows whether
// the field was given at all (set) and whether it holds a value or an
// explicit null; it compares and merges itself with another proxy of its
// class and takes part in the record-tree operations (RecordTree.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/variant.hpp>

#include "Kelvane/NodeKey.h"

namespace orsolo::mobile::kelvane {

// Incomplete types are enough in this header, because these classes appear only as references or
// behind shared_ptr. Code that looks inside them needs their full definitions; RecordTree.h has
// those of NodeStore, FilteringShape and CollectorForFragment.
class Record;
class NodeSource;
class NodeStore;
class FilteringShape;
namespace detail {
class CollectorForFragment;
}

using RecordPtr = std::shared_ptr<const Record>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// A reference to a record: the record itself, or the key of a record in a
// node source.
using RecordRef = boost::variant<RecordPtr, NodeKey>;

// Declared ahead of their definitions because the visitor interfaces below name them in their
// signatures.
template <class T>
class ScalarProxy;
template <class T>
class ScalarVectorProxy;
class RecordProxy;
class RecordVectorProxy;

// Read-only half of the double dispatch: accept() passes *this with its concrete type, which picks
// the overload. A new value type needs an overload here and in the mutable visitor, plus a
// ProxyKind specialization. BSTypeProxy has no overload, and its accept() returns without calling
// the visitor.
class TypeProxyVisitor {
 public:
  virtual ~TypeProxyVisitor() = default;
  virtual void visit(const ScalarProxy<bool>&) = 0;
  virtual void visit(const ScalarProxy<double>&) = 0;
  virtual void visit(const ScalarProxy<int>&) = 0;
  virtual void visit(const ScalarProxy<TimePoint>&) = 0;
  virtual void visit(const ScalarProxy<std::string>&) = 0;
  virtual void visit(const ScalarVectorProxy<bool>&) = 0;
  virtual void visit(const ScalarVectorProxy<double>&) = 0;
  virtual void visit(const ScalarVectorProxy<int>&) = 0;
  virtual void visit(const ScalarVectorProxy<TimePoint>&) = 0;
  virtual void visit(const ScalarVectorProxy<std::string>&) = 0;
  virtual void visit(const RecordProxy&) = 0;
  virtual void visit(const RecordVectorProxy&) = 0;
};

// Same dispatch for visitors that modify the proxy. The change lands in the proxy itself, so each
// holder sharing it sees the new state.
class MutableTypeProxyVisitor {
 public:
  virtual ~MutableTypeProxyVisitor() = default;
  virtual void visit(ScalarProxy<bool>&) = 0;
  virtual void visit(ScalarProxy<double>&) = 0;
  virtual void visit(ScalarProxy<int>&) = 0;
  virtual void visit(ScalarProxy<TimePoint>&) = 0;
  virtual void visit(ScalarProxy<std::string>&) = 0;
  virtual void visit(ScalarVectorProxy<bool>&) = 0;
  virtual void visit(ScalarVectorProxy<double>&) = 0;
  virtual void visit(ScalarVectorProxy<int>&) = 0;
  virtual void visit(ScalarVectorProxy<TimePoint>&) = 0;
  virtual void visit(ScalarVectorProxy<std::string>&) = 0;
  virtual void visit(RecordProxy&) = 0;
  virtual void visit(RecordVectorProxy&) = 0;
};

class TypeProxyPointer;

class TypeProxy {
 public:
  TypeProxy() = default;
  // A copy is a new object that nobody holds yet, so its count starts at 0 whatever the original's
  // count is; copying the count would leave holders that never release. Derived copy constructors
  // run this one, which is how clone() yields a fresh proxy with the same set flag.
  TypeProxy(const TypeProxy& other) : holders_(0), set_(other.set_) {}
  // Deleting this also makes the derived proxies non-assignable, so existing state changes through
  // the setters, setNull() and the merges.
  TypeProxy& operator=(const TypeProxy&) = delete;
  virtual ~TypeProxy() = default;

  // The caller owns the result, whose holder count is 0, ready to be handed to a TypeProxyPointer.
  virtual std::unique_ptr<TypeProxy> clone() const = 0;
  virtual char fieldType() const = 0;
  virtual void accept(TypeProxyVisitor& visitor) const = 0;
  virtual void accept(MutableTypeProxyVisitor& visitor) = 0;
  virtual void shrinkSource(const NodeSource& source, NodeStore& store) const = 0;
  virtual bool mergeWithFilter(const TypeProxy& other, const std::shared_ptr<const FilteringShape>& shape) = 0;
  // This and the one-sided variant are not pure: the scalar, scalar list and placeholder proxies
  // inherit the base behaviour, and the two record proxies override it.
  virtual bool findRecordsToCollectWithUpdated(const TypeProxy& updated, detail::CollectorForFragment& child) const;
  virtual bool findRecordsToCollectOneSided(detail::CollectorForFragment& child) const;
  // Hook of setNull(): drops the value only. The set flag belongs to the base and is already true
  // when setNull() calls this.
  virtual void setImpl() = 0;
  virtual bool hasValueImpl() const = 0;
  virtual bool mergeImpl(const TypeProxy& other) = 0;
  virtual bool isEqual(const TypeProxy& other) const = 0;

  bool isSet() const { return set_; }
  bool hasValue() const { return hasValueImpl(); }
  // Makes the field an explicit null.
  void setNull() {
    // The flag stays true without a value, which is what separates an explicit null (set, no
    // value) from a field that was never given (not set, no value).
    set_ = true;
    setImpl();
  }
  // Merges the other proxy's state into this one; true when this changed.
  bool merge(const TypeProxy& other);

  friend bool operator==(const TypeProxy& a, const TypeProxy& b);
  friend bool operator!=(const TypeProxy& a, const TypeProxy& b) { return !(a == b); }

  std::uint16_t holderCount() const { return holders_.load(std::memory_order_acquire); }

 protected:
  // Derived setters and merges must call this whenever they store a value, since set_ is private;
  // otherwise the proxy would hold a value and still report itself as unset.
  void markSet() { set_ = true; }

 private:
  friend class TypeProxyPointer;
  // Mutable so that the count can change on a const proxy, and 16 bits wide, so it can represent
  // at most 65535 simultaneous holders.
  mutable std::atomic<std::uint16_t> holders_{0};
  bool set_ = false;
};

// Intrusive copy-on-write pointer; the holder count lives in the proxy.
class TypeProxyPointer {
 public:
  TypeProxyPointer() = default;
  // Takes over a fresh proxy (holder count 0) or shares an existing one.
  explicit TypeProxyPointer(TypeProxy* proxy) : p_(proxy) { retain(); }
  explicit TypeProxyPointer(std::unique_ptr<TypeProxy> proxy) : p_(proxy.release()) { retain(); }
  TypeProxyPointer(const TypeProxyPointer& other) : p_(other.p_) { retain(); }
  // Moves the pointer without touching the count: the source becomes null, so the number of
  // holders is unchanged.
  TypeProxyPointer(TypeProxyPointer&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // The parameter is already a counted copy or a moved-in pointer. After the swap it carries the
  // old proxy, which its destructor releases on return; self-assignment therefore never drops the
  // last holder early.
  TypeProxyPointer& operator=(TypeProxyPointer other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~TypeProxyPointer() { release(); }

  TypeProxy* get() const { return p_; }
  // Gives non-const access even through a const pointer and does not unshare. Call makeUnique()
  // first when writing to a proxy that may have other holders.
  TypeProxy* operator->() const { return p_; }
  TypeProxy& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Gives this holder a proxy of its own when the proxy is shared.
  void makeUnique();

 private:
  // Runs with p_ null when an empty pointer is copied, and release() does so when an empty or
  // moved-from pointer is destroyed, so both have to accept null.
  void retain();
  void release();
  TypeProxy* p_ = nullptr;
};

namespace detail {
// The process-wide unset proxy of a kind character; never freed.
const TypeProxy& exemplar(char kind);

RecordPtr fetch(const RecordRef& ref, const NodeSource& source);
bool isEqual(const RecordRef& a, const RecordRef& b);
// (changed, result) of merging the incoming reference into the existing one.
std::pair<bool, RecordRef> merge(const RecordRef& existing, const RecordRef& incoming);
}  // namespace detail

// Left undefined for other types, so a ScalarProxy or ScalarVectorProxy of an unlisted type does
// not compile. Lower case marks the single value and upper case the list; the characters must also
// stay distinct from 'r', 'v' and ' ', used by the classes below.
template <class T>
struct ProxyKind;
template <> struct ProxyKind<bool> { static constexpr char scalar = 'b', list = 'B'; };
template <> struct ProxyKind<double> { static constexpr char scalar = 'd', list = 'D'; };
template <> struct ProxyKind<int> { static constexpr char scalar = 'i', list = 'I'; };
template <> struct ProxyKind<TimePoint> { static constexpr char scalar = 'c', list = 'C'; };
template <> struct ProxyKind<std::string> { static constexpr char scalar = 's', list = 'S'; };

// Equality of two doubles within rounding: the difference is below the
// smallest normal double or below two machine epsilons of their sum.
bool valuesAreEqual(double a, double b);
// Exact comparison for the other types. For two doubles the non-template overload above wins,
// while int and bool pick this template because it needs no conversion.
template <class T>
bool valuesAreEqual(const T& a, const T& b) {
  return a == b;
}

template <class T>
class ScalarProxy : public TypeProxy {
 public:
  static constexpr char kKind = ProxyKind<T>::scalar;

  ScalarProxy() = default;
  ScalarProxy(const ScalarProxy&) = default;

  void set(T value) {
    markSet();
    hasValue_ = true;
    value_ = std::move(value);
  }
  // Returns T{} for an unset or null field, so an int 0 here is ambiguous until hasValue() is
  // checked.
  const T& value() const { return value_; }

  std::unique_ptr<TypeProxy> clone() const override { return std::make_unique<ScalarProxy>(*this); }
  char fieldType() const override { return kKind; }
  void accept(TypeProxyVisitor& v) const override { v.visit(*this); }
  void accept(MutableTypeProxyVisitor& v) override { v.visit(*this); }
  void shrinkSource(const NodeSource&, NodeStore&) const override {}
  // A scalar has no fields below it for a shape to select, so the filter is ignored. It goes
  // through merge() and not straight to mergeImpl().
  bool mergeWithFilter(const TypeProxy& other, const std::shared_ptr<const FilteringShape>&) override {
    return merge(other);
  }
  void setImpl() override {
    hasValue_ = false;
    value_ = T{};
  }
  bool hasValueImpl() const override { return hasValue_; }
  // Expects the other proxy to hold a value: its hasValue_ is not looked at, so a null one would
  // be taken over as T{}.
  bool mergeImpl(const TypeProxy& other) override {
    const auto& o = dynamic_cast<const ScalarProxy&>(other);  // std::bad_cast for another class
    // The hasValue_ test must come first. A null int keeps 0 in value_, so merging in a real 0
    // would otherwise compare equal, return false and leave the field null. Doubles equal within
    // rounding count as unchanged and keep the existing value.
    if (hasValue_ && valuesAreEqual(value_, o.value_)) return false;
    markSet();
    hasValue_ = true;
    value_ = o.value_;
    return true;
  }
  bool isEqual(const TypeProxy& other) const override {
    // The pointer form of the cast makes a proxy of another class simply unequal, where
    // mergeImpl() throws.
    const auto* o = dynamic_cast<const ScalarProxy*>(&other);
    if (o == nullptr || hasValue_ != o->hasValue_) return false;
    return !hasValue_ || valuesAreEqual(value_, o->value_);
  }

 private:
  bool hasValue_ = false;
  T value_{};
};

template <class T>
class ScalarVectorProxy : public TypeProxy {
 public:
  static constexpr char kKind = ProxyKind<T>::list;

  ScalarVectorProxy() = default;
  ScalarVectorProxy(const ScalarVectorProxy&) = default;

  void set(std::vector<T> values) {
    markSet();
    hasValue_ = true;
    values_ = std::move(values);
  }
  const std::vector<T>& value() const { return values_; }

  std::unique_ptr<TypeProxy> clone() const override { return std::make_unique<ScalarVectorProxy>(*this); }
  char fieldType() const override { return kKind; }
  void accept(TypeProxyVisitor& v) const override { v.visit(*this); }
  void accept(MutableTypeProxyVisitor& v) override { v.visit(*this); }
  void shrinkSource(const NodeSource&, NodeStore&) const override {}
  bool mergeWithFilter(const TypeProxy& other, const std::shared_ptr<const FilteringShape>&) override {
    return merge(other);
  }
  // The old elements stay in values_, so value() means something only while hasValue() is true,
  // and comparisons have to test the flag first.
  void setImpl() override { hasValue_ = false; }
  bool hasValueImpl() const override { return hasValue_; }
  bool mergeImpl(const TypeProxy& other) override {
    const auto& o = dynamic_cast<const ScalarVectorProxy&>(other);
    // With [1, 2] set, then nulled, values_ still holds [1, 2]. Merging [1, 2] in again must
    // report a change, and does so because hasValue_ is false.
    if (hasValue_ && values_ == o.values_) return false;  // element-wise, doubles exactly
    markSet();
    hasValue_ = true;
    values_ = o.values_;
    return true;
  }
  bool isEqual(const TypeProxy& other) const override {
    const auto* o = dynamic_cast<const ScalarVectorProxy*>(&other);
    if (o == nullptr || hasValue_ != o->hasValue_) return false;
    return !hasValue_ || values_ == o->values_;
  }

 private:
  bool hasValue_ = false;
  std::vector<T> values_;
};

class RecordProxy : public TypeProxy {
 public:
  static constexpr char kKind = 'r';

  RecordProxy() = default;
  RecordProxy(const RecordProxy&) = default;

  void set(RecordRef ref) {
    markSet();
    // Each call builds a new immutable reference instead of editing the old one. Copies of the
    // proxy share the pointer, so they keep the reference they had.
    ref_ = std::make_shared<const RecordRef>(std::move(ref));
  }
  // Null when the proxy holds no reference.
  const std::shared_ptr<const RecordRef>& value() const { return ref_; }
  RecordPtr fetchRecordImpl(const NodeSource& source) const;

  std::unique_ptr<TypeProxy> clone() const override { return std::make_unique<RecordProxy>(*this); }
  char fieldType() const override { return kKind; }
  void accept(TypeProxyVisitor& v) const override { v.visit(*this); }
  void accept(MutableTypeProxyVisitor& v) override { v.visit(*this); }
  void shrinkSource(const NodeSource& source, NodeStore& store) const override;
  bool mergeWithFilter(const TypeProxy& other, const std::shared_ptr<const FilteringShape>& shape) override;
  bool findRecordsToCollectWithUpdated(const TypeProxy& updated, detail::CollectorForFragment& child) const override;
  bool findRecordsToCollectOneSided(detail::CollectorForFragment& child) const override;
  void setImpl() override { ref_.reset(); }
  // The pointer doubles as the value flag. A reference whose RecordPtr is null still counts as a
  // value, because only the outer pointer is tested.
  bool hasValueImpl() const override { return ref_ != nullptr; }
  bool mergeImpl(const TypeProxy& other) override;
  bool isEqual(const TypeProxy& other) const override;

 private:
  std::shared_ptr<const RecordRef> ref_;
};

class RecordVectorProxy : public TypeProxy {
 public:
  static constexpr char kKind = 'v';

  RecordVectorProxy() = default;
  RecordVectorProxy(const RecordVectorProxy&) = default;

  void set(std::vector<RecordRef> refs) {
    markSet();
    hasValue_ = true;
    refs_ = std::move(refs);
  }
  const std::vector<RecordRef>& value() const { return refs_; }
  bool tracksHints() const { return trackHints_; }
  // Independent of the value: set() and setNull() leave the flag alone, and clone() copies it. It
  // does not mark the field as set.
  void setTracksHints(bool track) { trackHints_ = track; }

  std::unique_ptr<TypeProxy> clone() const override { return std::make_unique<RecordVectorProxy>(*this); }
  char fieldType() const override { return kKind; }
  void accept(TypeProxyVisitor& v) const override { v.visit(*this); }
  void accept(MutableTypeProxyVisitor& v) override { v.visit(*this); }
  void shrinkSource(const NodeSource& source, NodeStore& store) const override;
  bool mergeWithFilter(const TypeProxy& other, const std::shared_ptr<const FilteringShape>& shape) override;
  bool findRecordsToCollectWithUpdated(const TypeProxy& updated, detail::CollectorForFragment& child) const override;
  bool findRecordsToCollectOneSided(detail::CollectorForFragment& child) const override;
  void setImpl() override {
    hasValue_ = false;
    // Swapping with an empty temporary also gives up the vector's storage, which clear() would
    // keep.
    std::vector<RecordRef>().swap(refs_);
  }
  bool hasValueImpl() const override { return hasValue_; }
  bool mergeImpl(const TypeProxy& other) override;
  bool isEqual(const TypeProxy& other) const override;

  // Visits the connection's elements; see CollectorForFragment.
  void atConnectionSink(detail::CollectorForFragment& child, const RecordVectorProxy* old) const;

  static bool vectorIsEqual(const std::vector<RecordRef>& a, const std::vector<RecordRef>& b);

 private:
  bool hasValue_ = false;
  bool trackHints_ = false;
  std::vector<RecordRef> refs_;
};

// Placeholder of a field whose kind is not known; never holds a value.
class BSTypeProxy : public TypeProxy {
 public:
  static constexpr char kKind = ' ';

  BSTypeProxy() = default;
  BSTypeProxy(const BSTypeProxy&) = default;

  std::unique_ptr<TypeProxy> clone() const override { return std::make_unique<BSTypeProxy>(*this); }
  char fieldType() const override { return kKind; }
  void accept(TypeProxyVisitor&) const override {}
  void accept(MutableTypeProxyVisitor&) override {}
  void shrinkSource(const NodeSource&, NodeStore&) const override {}
  // Reports no change, as mergeImpl() does, whatever the other proxy holds.
  bool mergeWithFilter(const TypeProxy&, const std::shared_ptr<const FilteringShape>&) override { return false; }
  void setImpl() override {}
  bool hasValueImpl() const override { return false; }
  bool mergeImpl(const TypeProxy&) override { return false; }
  // Compares kind characters only, so two placeholders are equal here even if one was marked by
  // setNull() and the other was not.
  bool isEqual(const TypeProxy& other) const override { return other.fieldType() == kKind; }
};

using StringProxy = ScalarProxy<std::string>;

}  // namespace orsolo::mobile::kelvane
