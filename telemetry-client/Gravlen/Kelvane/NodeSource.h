#pragma once
// Node sources: read-only sets of records looked up by node key. Snapshot,
// made by NodeSourceBuilderBase::make, keeps its records sorted by type id
// and key and answers lookups by binary search.
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "Kelvane/Record.h"

namespace orsolo::mobile::kelvane {

class NodeIterator {
 public:
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual bool isEqual(const Impl& other) const = 0;
    virtual RecordPtr current() const = 0;
    virtual void next() = 0;
  };

  explicit NodeIterator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  RecordPtr operator*() const { return impl_->current(); }
  NodeIterator& operator++() {
    impl_->next();
    return *this;
  }
  bool operator==(const NodeIterator& o) const { return impl_->isEqual(*o.impl_); }
  bool operator!=(const NodeIterator& o) const { return !(*this == o); }

 private:
  std::unique_ptr<Impl> impl_;
};

class NodeSource {
 public:
  virtual ~NodeSource() = default;
  virtual std::size_t size() const = 0;
  virtual RecordPtr fetchNode(const NodeKey& key) const = 0;
  // The records found for the keys, in the set's order; missing ones are
  // left out.
  template <class KeySet>
  std::vector<RecordPtr> fetchNodes(const KeySet& keys) const {
    std::vector<RecordPtr> found;
    found.reserve(keys.size());
    for (const NodeKey& key : keys) {
      if (RecordPtr r = fetchNode(key)) found.push_back(std::move(r));
    }
    return found;
  }
  virtual std::unique_ptr<NodeIterator::Impl> beginIterator() const = 0;
  virtual std::unique_ptr<NodeIterator::Impl> endIterator() const = 0;

  NodeIterator begin() const { return NodeIterator(beginIterator()); }
  NodeIterator end() const { return NodeIterator(endIterator()); }
};

// Record order: by type id, then by primary-key value (byte-wise).
struct Compare {
  bool operator()(const RecordPtr& a, const RecordPtr& b) const;
};

class Snapshot : public NodeSource {
 public:
  explicit Snapshot(std::vector<RecordPtr> sorted) : records_(std::move(sorted)) {}

  std::size_t size() const override { return records_.size(); }
  RecordPtr fetchNode(const NodeKey& key) const override;
  std::unique_ptr<NodeIterator::Impl> beginIterator() const override;
  std::unique_ptr<NodeIterator::Impl> endIterator() const override;

 private:
  std::vector<RecordPtr> records_;
};

class VectorIteratorAdapter : public NodeIterator::Impl {
 public:
  explicit VectorIteratorAdapter(std::vector<RecordPtr>::const_iterator at) : at_(at) {}
  bool isEqual(const NodeIterator::Impl& other) const override;
  RecordPtr current() const override { return *at_; }
  void next() override { ++at_; }

 private:
  std::vector<RecordPtr>::const_iterator at_;
};

namespace nodestore {
class NodeSourceBuilderBase {
 public:
  // Never null; records with equal type id and key all stay, in no
  // particular order among themselves.
  static std::shared_ptr<const NodeSource> make(std::vector<RecordPtr> records);
};
}  // namespace nodestore

}  // namespace orsolo::mobile::kelvane
