/*
 * Builds a snapshot by sorting the records once, then finds a node by binary search over that
 * order. The sort and the search must agree on the order, type id first and then key. Records must
 * not be null, as both steps dereference them.
 */
#include "Kelvane/NodeSource.h"

#include <algorithm>

namespace orsolo::mobile::kelvane {

bool Compare::operator()(const RecordPtr& a, const RecordPtr& b) const {
  std::uint32_t ta = a->typeValue(), tb = b->typeValue();
  if (ta != tb) return ta < tb;
  return a->primaryKeyValue() < b->primaryKeyValue();
}

RecordPtr Snapshot::fetchNode(const NodeKey& key) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), key, [](const RecordPtr& r, const NodeKey& k) {
    std::uint32_t t = r->typeValue();
    if (t != k.typeId) return t < k.typeId;
    return r->primaryKeyValue() < k.key;
  });
  // lower_bound stops at the first record not below the key, which may be another node, hence the
  // equality test. Among records with equal keys, the first in the list is returned.
  if (it != records_.end() && (*it)->nodeKeyValue() == key) return *it;
  return nullptr;
}

std::unique_ptr<NodeIterator::Impl> Snapshot::beginIterator() const {
  return std::make_unique<VectorIteratorAdapter>(records_.begin());
}

std::unique_ptr<NodeIterator::Impl> Snapshot::endIterator() const {
  return std::make_unique<VectorIteratorAdapter>(records_.end());
}

bool VectorIteratorAdapter::isEqual(const NodeIterator::Impl& other) const {
  const auto* o = dynamic_cast<const VectorIteratorAdapter*>(&other);
  return o != nullptr && o->at_ == at_;
}

namespace nodestore {
std::shared_ptr<const NodeSource> NodeSourceBuilderBase::make(std::vector<RecordPtr> records) {
  std::sort(records.begin(), records.end(), Compare());
  return std::make_shared<const Snapshot>(std::move(records));
}
}  // namespace nodestore

}  // namespace orsolo::mobile::kelvane
