/*
 * Holds field values in shared, reference-counted proxies, and compares and merges whole records
 * through them. Copying a field list copies only pointers; a shared proxy is cloned when a
 * writable reference to it is requested. Record::merge copies its list, lets mergeInto fold the
 * incoming fields in, and decides from the returned code whether to hand out itself, the incoming
 * record or a new one. As an unchanged merge returns the same pointer, nested merges detect change
 * by comparing pointers.
 */
#include "Kelvane/Record.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "Kelvane/NodeSource.h"
#include "Sarvo/SarvoError.h"

namespace orsolo::mobile::kelvane {

// --- proxies -----------------------------------------------------------

bool valuesAreEqual(double a, double b) {
  // The tolerance is relative to the operands: 0.1 + 0.2 and 0.3 differ by about 5.6e-17, below
  // the bound of about 2.7e-16, so they count as equal. The first test covers two zeros, where the
  // relative bound is itself 0 and no difference could be below it.
  double d = std::fabs(a - b);
  return d < std::numeric_limits<double>::min() || d < 2 * std::numeric_limits<double>::epsilon() * std::fabs(a + b);
}

bool TypeProxy::merge(const TypeProxy& other) {
  if (&other == this || !other.isSet()) return false;
  if (other.hasValue()) return mergeImpl(other);
  // The other proxy is set but holds no value; if this one is already in that state, nothing
  // changes.
  if (isSet() && !hasValue()) return false;
  set_ = true;
  setImpl();
  return true;
}

bool operator==(const TypeProxy& a, const TypeProxy& b) {
  if (a.isSet() != b.isSet()) return false;
  // Two unset proxies are equal whatever their kinds; isEqual is reached only when both are set.
  if (!a.isSet()) return true;
  return a.isEqual(b);
}

void TypeProxyPointer::retain() {
  if (p_ != nullptr) p_->holders_.fetch_add(1, std::memory_order_relaxed);
}

void TypeProxyPointer::release() {
  // The acquire-release decrement makes the other holders' earlier writes visible to the thread
  // that takes the count from 1 to 0 and deletes the proxy.
  if (p_ != nullptr && p_->holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  p_ = nullptr;
}

void TypeProxyPointer::makeUnique() {
  // Copy on write: with more than one holder the proxy is cloned first, so a change made through
  // this pointer does not show up in the other lists.
  if (p_ != nullptr && p_->holders_.load(std::memory_order_acquire) > 1) {
    TypeProxyPointer own(p_->clone());
    *this = std::move(own);
  }
}

namespace detail {

// Among the scalar kinds, a lower-case letter stands for a single value and its upper-case form
// for a list of them; 'r' is a record and 'v' a list of records. The returned object is shared by
// all callers, so whoever wants to write must clone it first, as the writable field() does.
const TypeProxy& exemplar(char kind) {
  // Made once on first use and never freed.
  static const TypeProxy* const placeholder = new BSTypeProxy();
  static const TypeProxy* const b = new ScalarProxy<bool>();
  static const TypeProxy* const d = new ScalarProxy<double>();
  static const TypeProxy* const i = new ScalarProxy<int>();
  static const TypeProxy* const c = new ScalarProxy<TimePoint>();
  static const TypeProxy* const s = new ScalarProxy<std::string>();
  static const TypeProxy* const B = new ScalarVectorProxy<bool>();
  static const TypeProxy* const D = new ScalarVectorProxy<double>();
  static const TypeProxy* const I = new ScalarVectorProxy<int>();
  static const TypeProxy* const C = new ScalarVectorProxy<TimePoint>();
  static const TypeProxy* const S = new ScalarVectorProxy<std::string>();
  static const TypeProxy* const r = new RecordProxy();
  static const TypeProxy* const v = new RecordVectorProxy();
  switch (kind) {
    case ' ': return *placeholder;
    case 'b': return *b;
    case 'd': return *d;
    case 'i': return *i;
    case 'c': return *c;
    case 's': return *s;
    case 'B': return *B;
    case 'D': return *D;
    case 'I': return *I;
    case 'C': return *C;
    case 'S': return *S;
    case 'r': return *r;
    case 'v': return *v;
    default: break;
  }
  throw Exception(std::string("unknown field type for getting: ") + kind);
}

RecordPtr fetch(const RecordRef& ref, const NodeSource& source) {
  // A held record is returned as it is, even if the source has another version of that node; only
  // a key is looked up, and that may yield null.
  if (const auto* record = boost::get<RecordPtr>(&ref)) return *record;
  return source.fetchNode(boost::get<NodeKey>(ref));
}

bool isEqual(const RecordRef& a, const RecordRef& b) {
  const auto* ra = boost::get<RecordPtr>(&a);
  const auto* rb = boost::get<RecordPtr>(&b);
  if (ra == nullptr && rb == nullptr) return boost::get<NodeKey>(a) == boost::get<NodeKey>(b);
  // A held record never equals a bare key, even its own, as there is no source here to resolve the
  // key.
  if (ra == nullptr || rb == nullptr) return false;
  if (*ra == *rb) return true;
  return *ra != nullptr && *rb != nullptr && (*ra)->isEqual(**rb);
}

// The flag tells whether the returned reference differs from the existing one.
std::pair<bool, RecordRef> merge(const RecordRef& existing, const RecordRef& incoming) {
  const auto* e = boost::get<RecordPtr>(&existing);
  const auto* in = boost::get<RecordPtr>(&incoming);
  if (e != nullptr && in != nullptr) {
    // A null incoming record leaves the existing one in place, while a null existing one is
    // replaced. Comparing pointers is enough for the flag because Record::merge returns the very
    // same record when nothing changed.
    RecordPtr m = *e ? (*e)->merge(*in) : *in;
    return {m != *e, RecordRef(m)};
  }
  if (e == nullptr && in == nullptr) {
    return {boost::get<NodeKey>(existing) != boost::get<NodeKey>(incoming), incoming};
  }
  return {true, incoming};
}

}  // namespace detail

RecordPtr RecordProxy::fetchRecordImpl(const NodeSource& source) const {
  if (!ref_) return nullptr;
  return detail::fetch(*ref_, source);
}

bool RecordProxy::mergeImpl(const TypeProxy& other) {
  const auto& o = dynamic_cast<const RecordProxy&>(other);
  if (isSet() && ref_ && o.ref_) {
    auto [changed, merged] = detail::merge(*ref_, *o.ref_);
    if (changed) ref_ = std::make_shared<const RecordRef>(std::move(merged));
    return changed;
  }
  // One side has no reference to merge with, so the other's is taken over. The RecordRef behind it
  // is constant and can be shared between proxies.
  markSet();
  ref_ = o.ref_;
  return true;
}

bool RecordProxy::isEqual(const TypeProxy& other) const {
  const auto* o = dynamic_cast<const RecordProxy*>(&other);
  if (o == nullptr) return false;
  // Also covers two proxies that both hold no reference.
  if (ref_ == o->ref_) return true;
  if (ref_ && o->ref_) return detail::isEqual(*ref_, *o->ref_);
  return false;
}

bool RecordVectorProxy::vectorIsEqual(const std::vector<RecordRef>& a, const std::vector<RecordRef>& b) {
  if (&a == &b) return true;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!detail::isEqual(a[i], b[i])) return false;
  }
  return true;
}

bool RecordVectorProxy::mergeImpl(const TypeProxy& other) {
  const auto& o = dynamic_cast<const RecordVectorProxy&>(other);
  bool wasSet = isSet();
  markSet();
  if (!o.hasValue_) return !wasSet && !hasValue_;
  if (!wasSet || !hasValue_) {
    refs_ = o.refs_;
    hasValue_ = true;
    return true;
  }
  if (vectorIsEqual(refs_, o.refs_)) return false;
  hasValue_ = true;
  std::vector<RecordRef> merged;
  merged.reserve(o.refs_.size());
  // Merges by position, and the result takes the incoming length: [A, B, C] with [X, Y] pairs A
  // with X and B with Y and drops C. Surplus incoming elements are added as they are.
  for (std::size_t j = 0; j < o.refs_.size(); ++j) {
    if (j < refs_.size()) {
      merged.push_back(detail::merge(refs_[j], o.refs_[j]).second);
    } else {
      merged.push_back(o.refs_[j]);
    }
  }
  refs_ = std::move(merged);
  return true;
}

bool RecordVectorProxy::isEqual(const TypeProxy& other) const {
  if (&other == this) return true;
  const auto* o = dynamic_cast<const RecordVectorProxy*>(&other);
  if (o == nullptr || hasValue_ != o->hasValue_) return false;
  return !hasValue_ || vectorIsEqual(refs_, o->refs_);
}

// --- field list ----------------------------------------------------------

namespace detail {

void DynamicFields::assertProperType(const TypeProxy& proxy, char kind) {
  // A blank kind asks for the field whatever it holds.
  if (kind == ' ') return;
  char have = proxy.fieldType();
  if (have != kind) {
    throw MismatchException(std::string("mismatch type: requested '") + kind + "', have '" + have + "'");
  }
}

std::vector<DynamicFields::Entry>::iterator DynamicFields::find(std::string_view name) {
  // Relies on entries_ being sorted by name with no name twice; equality and merging walk the list
  // under the same rule.
  return std::lower_bound(entries_.begin(), entries_.end(), name,
                          [](const Entry& e, std::string_view key) { return std::string_view(e.first) < key; });
}

std::vector<DynamicFields::Entry>::const_iterator DynamicFields::find(std::string_view name) const {
  return std::lower_bound(entries_.begin(), entries_.end(), name,
                          [](const Entry& e, std::string_view key) { return std::string_view(e.first) < key; });
}

const TypeProxy& DynamicFields::field(std::string_view name, char kind) const {
  auto it = find(name);
  if (it == entries_.end() || it->first != name) return exemplar(kind);
  assertProperType(*it->second, kind);
  return *it->second;
}

TypeProxy& DynamicFields::field(std::string_view name, char kind) {
  auto it = find(name);
  if (it != entries_.end() && it->first == name) {
    assertProperType(*it->second, kind);
    // The proxy may be shared with the record this list was copied from, so it is separated before
    // a writable reference leaves.
    it->second.makeUnique();
    return *it->second;
  }
  // Made before the insertion, so an unknown kind throws with the list unchanged. Inserting at the
  // search position keeps the order, and proxies handed out earlier stay put because entries only
  // point to them.
  TypeProxyPointer fresh(exemplar(kind).clone());
  it = entries_.emplace(it, std::string(name), std::move(fresh));
  return *it->second;
}

const TypeProxy* DynamicFields::fieldOrNull(std::string_view name) const {
  auto it = find(name);
  if (it == entries_.end() || it->first != name) return nullptr;
  return it->second.get();
}

// Walks both sorted lists in step. A name found on one side alone makes a difference only if it is
// set, so {a: 1, b unset} equals {a: 1}.
bool DynamicFields::operator==(const DynamicFields& other) const {
  auto a = entries_.begin(), ae = entries_.end();
  auto b = other.entries_.begin(), be = other.entries_.end();
  while (a != ae && b != be) {
    int c = a->first.compare(b->first);
    if (c < 0) {
      if (a->second->isSet()) return false;
      ++a;
    } else if (c > 0) {
      if (b->second->isSet()) return false;
      ++b;
    } else {
      if (*a->second != *b->second) return false;
      ++a;
      ++b;
    }
  }
  for (; a != ae; ++a) {
    if (a->second->isSet()) return false;
  }
  for (; b != be; ++b) {
    if (b->second->isSet()) return false;
  }
  return true;
}

// Builds the new list lazily: copied marks the first own entry not yet in result, search the place
// where the next lookup starts, and both move only forward as incoming is sorted too. Merging {b:
// 2, c: 3} into {a: 1, c: 3}: b is missing, so a and b are appended; c is equal and stays pending;
// the closing copy adds it, giving {a, b, c} and code 2.
int DynamicFields::mergeInto(const DynamicFields& incoming) {
  if (incoming.entries_.empty()) return 0;
  if (entries_.empty()) {
    entries_ = incoming.entries_;
    return 1;
  }
  std::vector<Entry> result;
  auto search = entries_.begin();
  auto copied = entries_.begin();
  auto copyUpTo = [&](std::vector<Entry>::iterator to) {
    for (; copied != to; ++copied) result.push_back(*copied);
  };
  for (const Entry& in : incoming.entries_) {
    const TypeProxy& pb = *in.second;
    if (!pb.isSet()) continue;
    auto found = std::lower_bound(search, entries_.end(), std::string_view(in.first),
                                  [](const Entry& e, std::string_view key) { return std::string_view(e.first) < key; });
    // The merge may write only to a proxy that no other list holds. Record::merge works on a copy
    // of its fields, so there each existing proxy has at least two holders and gets cloned, which
    // leaves the original record as it was.
    if (found != entries_.end() && found->first == in.first) {
      // A private copy of A's proxy: the proxy itself when this list is its
      // only holder, else a clone.
      TypeProxyPointer own = found->second->holderCount() == 1 ? found->second
                                                                  : TypeProxyPointer(found->second->clone());
      char ka = own->fieldType(), kb = pb.fieldType();
      // Proxies of different kinds cannot be merged, so the incoming field replaces this one and
      // the mismatch is reported.
      if (ka != kb) {
        copyUpTo(found);
        result.emplace_back(in.first, in.second);
        std::string message = "mismatched types when merging field '" + in.first + "': expected '" + ka +
                              "', got '" + kb + "'";
        orsolo::polyb::softerror::reportSoftError("polyb/Gravlen/Kelvane/Kelvane/proxy/DynamicFields",
                                                  "mergeIntoHelper", 154,
                                                  orsolo::polyb::softerror::Severity(2), "KelvaneDynamicFields",
                                                  message.c_str(), 1000);
        copied = search = found + 1;
      } else if (own->merge(pb)) {
        copyUpTo(found);
        result.emplace_back(in.first, std::move(own));
        copied = search = found + 1;
      } else {
        // Nothing changed, so only search moves on; the entry stays pending and is copied with the
        // next stretch.
        search = found + 1;
      }
    } else {
      // found is the first own entry with a greater name, so copying up to it and then appending
      // keeps the result sorted.
      copyUpTo(found);
      result.emplace_back(in.first, in.second);
      copied = search = found;
    }
  }
  // No field changed, so entries_ was left alone and the caller can keep the old record.
  if (result.empty()) return 0;
  copyUpTo(entries_.end());
  entries_ = std::move(result);
  return 2;
}

}  // namespace detail

// --- records -------------------------------------------------------------

std::shared_ptr<Record> Record::newInstance() const { return std::make_shared<Record>(type_); }

std::shared_ptr<Record> Record::mutableClone() const {
  auto copy = std::make_shared<Record>(type_, fallbackKey_);
  // Only pointers are copied; a proxy stays shared until it is requested through the writable
  // field().
  copy->fields_ = fields_;
  return copy;
}

const StringProxy* Record::primaryKeyProxy() const {
  const char* key = type_->primaryKeyFieldName();
  if (key == nullptr) return nullptr;
  // When the type has a key field but this record lacks it, the result is the shared unset
  // exemplar rather than null, so callers must still test isSet().
  return &field<StringProxy>(key);
}

StringProxy* Record::primaryKeyProxy() {
  const char* key = type_->primaryKeyFieldName();
  if (key == nullptr) return nullptr;
  // Unlike the constant version, this adds an unset key field when there is none. Equality does
  // not notice, as absent and unset fields are equivalent.
  return &field<StringProxy>(key);
}

// A strong record takes its identity from its own key field; any other record falls back to
// fallbackKey_, which may be empty.
bool Record::isStrongRecord() const {
  if (!type_->hasPrimaryKeyField()) return false;
  const StringProxy* key = primaryKeyProxy();
  return key != nullptr && key->isSet() && key->hasValue();
}

std::string Record::primaryKeyValue() const {
  if (isStrongRecord()) return primaryKeyProxy()->value();
  return fallbackKey_;
}

bool Record::hasPrimaryKey() const { return isStrongRecord() || !fallbackKey_.empty(); }

NodeKey Record::nodeKeyValue() const {
  bool strong = isStrongRecord();
  return NodeKey(typeValue(), primaryKeyValue(), !strong);
}

bool Record::isEqual(const Record& other) const {
  if (&other == this) return true;
  if (typeValue() != other.typeValue()) return false;
  bool strong = isStrongRecord();
  if (strong != other.isStrongRecord()) return false;
  // A strong record's key is among its fields and is compared there, so fallback keys count only
  // for weak records.
  if (!strong && fallbackKey_ != other.fallbackKey_) return false;
  return fields_ == other.fields_;
}

RecordPtr Record::merge(const RecordPtr& incoming) const {
  // The record must already be owned by a shared pointer, otherwise shared_from_this throws.
  RecordPtr self = shared_from_this();
  if (!incoming || incoming == self) return self;
  if (incoming->typeValue() != typeValue()) return incoming;
  detail::DynamicFields working = fields_;
  switch (working.mergeInto(incoming->fields_)) {
    case 0: return self;
    // This record had no fields at all, so the incoming record itself is returned instead of an
    // equal copy.
    case 1: return incoming;
    default: break;
  }
  auto made = std::make_shared<Record>(type_, fallbackKey_);
  made->fields_ = std::move(working);
  return made;
}

}  // namespace orsolo::mobile::kelvane
