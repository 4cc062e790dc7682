/*
 * Merges updates into record trees through a filtering shape, and walks an old and a new tree
 * together to find out what changed. CollectorForFragment::collect takes a pair of records,
 * resolves a shape for their type and compares the fields through their proxies, which call
 * collect again for nested records. On the way sinkIfNeeded fills a node store if one is
 * configured, and the boolean passed back up reports a change. Keys are resolved against an old
 * and a new source, so one key can yield two versions of a node.
 */
#include "Kelvane/RecordTree.h"

#include <algorithm>

namespace orsolo::mobile::kelvane {

namespace {

RecordPtr fetchFrom(const RecordRef& ref, const NodeSource* source) {
  if (const auto* record = boost::get<RecordPtr>(&ref)) return *record;
  // Unlike detail::fetch, this accepts a missing source, in which case a key resolves to null.
  return source != nullptr ? source->fetchNode(boost::get<NodeKey>(ref)) : nullptr;
}

const RecordPtr* asRecord(const RecordRef& ref) { return boost::get<RecordPtr>(&ref); }
const NodeKey* asKey(const RecordRef& ref) { return boost::get<NodeKey>(&ref); }

}  // namespace

// --- shapes and hints ------------------------------------------------------

FilteringShape::FilteringShape(std::vector<std::shared_ptr<const Weak>> children) : children_(std::move(children)) {
  // find() does a binary search by alias name and depends on this order.
  std::sort(children_.begin(), children_.end(),
            [](const auto& a, const auto& b) { return a->aliasName() < b->aliasName(); });
}

std::shared_ptr<const FilteringShape::Weak> FilteringShape::find(std::string_view name) const {
  auto it = std::lower_bound(children_.begin(), children_.end(), name,
                             [](const auto& c, std::string_view key) { return std::string_view(c->aliasName()) < key; });
  if (it != children_.end() && (*it)->aliasName() == name) return *it;
  return nullptr;
}

// A record with a key hashes by its key text, so separate copies of one node share an entry.
// Without a key the address is used, and the entry follows the object rather than its contents.
std::uint32_t DeepEqualHints::hashOf(const Record& record) {
  if (record.hasPrimaryKey()) return static_cast<std::uint32_t>(record.nodeKeyValue().hash());
  return static_cast<std::uint32_t>(std::hash<const Record*>()(&record));
}

void DeepEqualHints::track(const Record& record) { table_.emplace(hashOf(record), kInitialVersion); }

// Raises a version at most once per round. From version 4, an unchanged visit stores 4, a later
// changed visit makes it 5, and another changed visit finds 5 instead of 4 and leaves it.
void DeepEqualHints::track(const Record& record, std::uint32_t version, bool changed) {
  auto [it, inserted] = table_.emplace(hashOf(record), version + (changed ? 1 : 0));
  if (!inserted && it->second == version && changed) it->second = version + 1;
}

// Carries a record's version from the previous table into the next one. A record the previous
// table does not know starts at the initial version, whether or not it changed.
void DeepEqualHints::track(const DeepEqualHints* previous, DeepEqualHints* next, const RecordPtr& record,
                           bool changed) {
  if (previous == nullptr || next == nullptr || !record) return;
  auto found = previous->table_.find(hashOf(*record));
  if (found != previous->table_.end()) {
    next->track(*record, found->second, changed);
  } else {
    next->track(*record);
  }
}

// --- filtered merge --------------------------------------------------------

RecordPtr mergeWithFilter(const RecordPtr& base, const RecordPtr& update,
                          const std::shared_ptr<const FilteringShape>& shape) {
  if (!update || update == base) return base;
  // A missing or childless shape lets no field through, so the base stands, even if it is null.
  if (!shape || shape->children().empty()) return base;
  std::shared_ptr<Record> result;
  bool changed = false;
  if (base && base->typeValue() == update->typeValue()) {
    // The clone shares its proxies with base; fieldByChar below separates each one before it is
    // written.
    result = base->mutableClone();
  } else {
    // With no base, or one of another type, the result starts empty. The primary key is copied
    // outside the filter, so the new record keeps its identity even when the shape does not list
    // the key field.
    result = update->newInstance();
    const StringProxy* key = update->primaryKeyProxy();
    if (key != nullptr && key->isSet()) {
      result->primaryKeyProxy()->set(key->value());
      changed = true;
    }
  }
  for (const auto& [name, proxy] : *update) {
    auto child = shape->find(name);
    if (!child) continue;
    // Creates the field with the update's kind if it is absent, then merges under the child shape,
    // so filtering applies at every depth. If the field exists with another kind, fieldByChar
    // throws.
    changed |= result->fieldByChar(name, proxy->fieldType()).mergeWithFilter(*proxy, child);
  }
  // An unchanged merge returns base itself and drops the clone; detail::mergeWithFilter tells
  // change from that pointer.
  return changed ? RecordPtr(result) : base;
}

namespace detail {

// The flag tells whether the value differs from the existing one; a null existing pointer means
// there is nothing to merge into.
std::pair<bool, RecordRef> mergeWithFilter(const RecordRef& incoming, const RecordRef* existing,
                                           const std::shared_ptr<const FilteringShape>& shape) {
  if (const NodeKey* key = asKey(incoming)) {
    const NodeKey* existingKey = existing != nullptr ? asKey(*existing) : nullptr;
    // A key replaces a held record or fills an empty place, and both count as a change.
    if (existingKey == nullptr) return {true, incoming};
    return {*existingKey != *key, incoming};
  }
  const RecordPtr& in = *asRecord(incoming);
  const RecordPtr* existingRecord = existing != nullptr ? asRecord(*existing) : nullptr;
  if (existingRecord != nullptr) {
    RecordPtr m = kelvane::mergeWithFilter(*existingRecord, in, shape);
    return {m != *existingRecord, RecordRef(m)};
  }
  RecordPtr m = kelvane::mergeWithFilter(nullptr, in, shape);
  if (m) return {true, RecordRef(m)};
  // The filter let nothing through. An empty record of the same type stands in, so that a list
  // keeps its length and positions, but it does not count as a change.
  return {false, RecordRef(in ? RecordPtr(in->newInstance()) : RecordPtr())};
}

}  // namespace detail

bool RecordProxy::mergeWithFilter(const TypeProxy& other, const std::shared_ptr<const FilteringShape>& shape) {
  const auto& o = dynamic_cast<const RecordProxy&>(other);
  if (o.ref_) {
    auto [changed, value] = detail::mergeWithFilter(*o.ref_, ref_.get(), shape);
    if (changed) {
      markSet();
      ref_ = std::make_shared<const RecordRef>(std::move(value));
    }
    return changed;
  }
  // The other side holds no reference, so this one is cleared, which is a change unless it was
  // already set and empty.
  if (isSet() && !ref_) return false;
  markSet();
  ref_.reset();
  return true;
}

bool RecordVectorProxy::mergeWithFilter(const TypeProxy& other, const std::shared_ptr<const FilteringShape>& shape) {
  if (&other == this) return false;
  const auto& o = dynamic_cast<const RecordVectorProxy&>(other);
  if (!o.isSet() || !o.hasValue_) {
    if (!isSet() || !hasValue_) return false;
    markSet();
    setImpl();
    return true;
  }
  std::size_t n = o.refs_.size();
  // Elements are matched by position only when both lists have the same length. With 3 own and 2
  // incoming elements, each incoming one is filtered as if it were new.
  bool same = n == refs_.size();
  // The loop below cannot notice a list becoming empty, as it then has no elements to visit, so 2
  // own and 0 incoming elements are flagged here.
  bool changed = o.refs_.empty() && !same;
  std::vector<RecordRef> merged;
  merged.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [c, value] = detail::mergeWithFilter(o.refs_[i], same ? &refs_[i] : nullptr, shape);
    changed |= c;
    merged.push_back(std::move(value));
  }
  if (changed) {
    markSet();
    hasValue_ = true;
    refs_ = std::move(merged);
  }
  return changed;
}

// --- source shrinking ------------------------------------------------------

void shrinkSource(const RecordPtr& record, const NodeSource& source, NodeStore& store) {
  if (!record) return;
  if (record->hasPrimaryKey()) {
    // A node already in the store ends the descent. As a record is stored before its fields are
    // walked, a cycle such as A to B to A stops at the second A. Records without a key are not
    // stored, but their fields are still walked.
    if (store.fetchNode(record->nodeKeyValue())) return;
    store.store(record);
  }
  for (const auto& entry : *record) entry.second->shrinkSource(source, store);
}

void RecordProxy::shrinkSource(const NodeSource& source, NodeStore& store) const {
  if (RecordPtr r = fetchRecordImpl(source)) kelvane::shrinkSource(r, source, store);
}

void RecordVectorProxy::shrinkSource(const NodeSource& source, NodeStore& store) const {
  for (const RecordRef& ref : refs_) {
    if (RecordPtr r = detail::fetch(ref, source)) kelvane::shrinkSource(r, source, store);
  }
}

// --- fragment collection ---------------------------------------------------

bool TypeProxy::findRecordsToCollectWithUpdated(const TypeProxy& updated, detail::CollectorForFragment& child) const {
  // Plain values have no records to visit, so a difference matters only if the child collector is
  // relevant.
  return *this != updated && child.relevant();
}

bool TypeProxy::findRecordsToCollectOneSided(detail::CollectorForFragment&) const { return false; }

bool RecordProxy::findRecordsToCollectWithUpdated(const TypeProxy& updated,
                                                  detail::CollectorForFragment& child) const {
  const auto* q = dynamic_cast<const RecordProxy*>(&updated);
  if (q == nullptr) return TypeProxy::findRecordsToCollectWithUpdated(updated, child);
  if (q->ref_) {
    if (ref_) return detail::findRecordsToCollect(*ref_, *q->ref_, child, false);
    // The record is new on this side, which is a change in itself; collect runs for its storing
    // and nested work, and its result is not needed.
    child.collect(nullptr, child.fetchNew(*q->ref_), false);
    return child.relevant();
  }
  return ref_ ? child.relevant() : false;
}

bool RecordProxy::findRecordsToCollectOneSided(detail::CollectorForFragment& child) const {
  if (!ref_) return false;
  // The same reference is resolved in both sources, because a key may stand for different versions
  // of the node there.
  return child.collect(child.fetchOld(*ref_), child.fetchNew(*ref_), false);
}

bool RecordVectorProxy::findRecordsToCollectWithUpdated(const TypeProxy& updated,
                                                        detail::CollectorForFragment& child) const {
  const auto* q = dynamic_cast<const RecordVectorProxy*>(&updated);
  if (q == nullptr) return TypeProxy::findRecordsToCollectWithUpdated(updated, child);
  bool changed = false;
  // Equal lengths are compared position by position. The loop does not stop at the first change,
  // so later elements are still stored and tracked.
  if (q->refs_.size() == refs_.size()) {
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      changed |= detail::findRecordsToCollect(refs_[i], q->refs_[i], child, trackHints_);
    }
    return changed;
  }
  // A different length is a change whatever the elements hold; the updated elements are still
  // visited for the store and the hints.
  for (const RecordRef& ref : q->refs_) child.collect(child.fetchOld(ref), child.fetchNew(ref), trackHints_);
  return true;
}

bool RecordVectorProxy::findRecordsToCollectOneSided(detail::CollectorForFragment& child) const {
  bool changed = false;
  for (const RecordRef& ref : refs_) changed |= child.collect(child.fetchOld(ref), child.fetchNew(ref), trackHints_);
  return changed;
}

void RecordVectorProxy::atConnectionSink(detail::CollectorForFragment& child, const RecordVectorProxy* old) const {
  const auto& config = child.config();
  if (!config.connectionMatching) {
    for (const RecordRef& ref : refs_) {
      child.sinkIfNeeded(nullptr, config.oldSource.get(), child.fetchNew(ref), config.newSource.get());
    }
    return;
  }
  // k is the next old element to match and advances only on a match. With old [A, B] and new [X,
  // A, B], X does not match A and is collected as new; A and B then match in turn and are only
  // passed to the store.
  std::size_t k = 0;
  for (const RecordRef& ref : refs_) {
    if (old != nullptr && k < old->refs_.size() && detail::isEqual(ref, old->refs_[k])) {
      child.sinkIfNeeded(nullptr, config.oldSource.get(), child.fetchNew(ref), config.newSource.get());
      ++k;
    } else {
      child.collect(nullptr, child.fetchNew(ref), trackHints_);
    }
  }
}

namespace detail {

RecordPtr CollectorForFragment::fetchOld(const RecordRef& ref) const { return fetchFrom(ref, config_->oldSource.get()); }

RecordPtr CollectorForFragment::fetchNew(const RecordRef& ref) const { return fetchFrom(ref, config_->newSource.get()); }

bool findRecordsToCollect(const RecordRef& oldRef, const RecordRef& newRef, CollectorForFragment& child, bool track) {
  const RecordPtr* e = asRecord(oldRef);
  const RecordPtr* i = asRecord(newRef);
  if (e != nullptr && i != nullptr) return child.collect(*e, *i, track);
  // A record was replaced by a key. This counts as a change if the child is relevant, whatever
  // collect finds.
  if (e != nullptr) {
    child.collect(child.fetchOld(newRef), child.fetchNew(newRef), false);
    return child.relevant();
  }
  if (i == nullptr) {
    bool collected = child.collect(child.fetchOld(newRef), child.fetchNew(newRef), track);
    // Pointing to another key is a change even if collect sees no difference between the two
    // versions of the new node.
    return collected || *asKey(oldRef) != *asKey(newRef);
  }
  child.collect(nullptr, *i, false);
  return child.relevant();
}

// Update must not be null. Its fields win over base; with a shape function only the fields its
// shape lets through are taken, and the result may then be null.
RecordPtr CollectorForFragment::mergeForStore(const RecordPtr& base, const RecordPtr& update) const {
  if (config_->shapeFunction) return kelvane::mergeWithFilter(base, update, config_->shapeFunction(update->typeValue()));
  return base ? base->merge(update) : update;
}

void CollectorForFragment::sinkIfNeeded(const RecordPtr& oldRecord, const NodeSource* oldSource,
                                        const RecordPtr& newRecord, const NodeSource* newSource) {
  NodeStore* store = config_->nodeStore.get();
  if (store == nullptr) return;
  if (newRecord) {
    if (!newRecord->hasPrimaryKey()) return;
    NodeKey key = newRecord->nodeKeyValue();
    // The first version stored for a key stays; later visits to the same node end here.
    if (store->fetchNode(key)) return;
    // The old version serves as the base, so fields that the new record leaves unset are kept in
    // the store.
    RecordPtr existing = oldSource != nullptr ? oldSource->fetchNode(key) : nullptr;
    if (existing == newRecord) {
      store->store(newRecord);
    } else if (RecordPtr merged = mergeForStore(existing, newRecord)) {
      store->store(merged);
    }
    return;
  }
  // With no new record, the old one is stored under its key, merged with the new source's version
  // of that node if there is a different one.
  if (!oldRecord || !oldRecord->hasPrimaryKey()) return;
  NodeKey key = oldRecord->nodeKeyValue();
  if (store->fetchNode(key)) return;
  RecordPtr fresh = newSource != nullptr ? newSource->fetchNode(key) : nullptr;
  if (fresh && fresh != oldRecord) {
    store->store(mergeForStore(oldRecord, fresh));
  } else {
    store->store(oldRecord);
  }
}

bool CollectorForFragment::collect(const RecordPtr& oldRecord, const RecordPtr& newRecord, bool track) {
  const CollectorConfig& config = *config_;
  // Storing comes before the resolver check, so a record is kept even when no resolver exists to
  // look into its fields.
  if (config.nodeStore) sinkIfNeeded(oldRecord, config.oldSource.get(), newRecord, config.newSource.get());
  if (!resolver_ || (!oldRecord && !newRecord)) return false;
  const Record& either = newRecord ? *newRecord : *oldRecord;
  std::shared_ptr<const TreeShape> shape = resolver_->shapeFor(either.typeName(), config.resolverContext);
  std::shared_ptr<const FilteringShape> filter;
  // A type with a primary key field gets the filter of its own type; other records are part of
  // their parent and use the filter handed down for that field.
  if (config.shapeFunction) filter = either.hasPrimaryKeyField() ? config.shapeFunction(either.typeValue()) : filter_;
  bool changed = false;
  if (shape) {
    for (const auto& fieldResolver : shape->fieldResolvers()) {
      std::string name = fieldResolver->fieldName(config.resolverContext);
      const TypeProxy* pa = oldRecord ? oldRecord->fieldOrNull(name) : nullptr;
      const TypeProxy* pn = newRecord ? newRecord->fieldOrNull(name) : nullptr;
      if (pa == nullptr && pn == nullptr) continue;
      CollectorForFragment child(fieldResolver, filter ? filter->find(name) : nullptr, config);
      // A matching list field ends the walk over this record: it is reported as changed, and the
      // fields after it are not visited.
      if (config.connection && pn != nullptr && name.compare(0, config.connectionPrefix.size(), config.connectionPrefix) == 0) {
        if (const auto* list = dynamic_cast<const RecordVectorProxy*>(pn)) {
          list->atConnectionSink(child, dynamic_cast<const RecordVectorProxy*>(pa));
          changed = true;
          break;
        }
      }
      bool aSet = pa != nullptr && pa->isSet();
      bool nSet = pn != nullptr && pn->isSet();
      if (aSet && nSet) {
        changed |= pa->findRecordsToCollectWithUpdated(*pn, child);
      } else if (aSet) {
        changed |= pa->findRecordsToCollectOneSided(child);
        // A field that vanished counts through its nested records alone, unless oneSidedRemoval
        // makes the removal itself a change.
        if (config.oneSidedRemoval) changed |= child.relevant();
      } else if (nSet) {
        pn->findRecordsToCollectOneSided(child);
        changed |= child.relevant();
      }
      // Without a store, one change settles the answer. With a store the walk goes on, since the
      // remaining nodes still have to be stored.
      if (!config.nodeStore && changed) break;
    }
  }
  if (track) DeepEqualHints::track(config.previousHints, config.nextHints, newRecord, changed);
  return changed;
}

}  // namespace detail

}  // namespace orsolo::mobile::kelvane
