#pragma once
// Operations on whole trees of records: the filtered merge (only the fields
// a FilteringShape names), source shrinking (a record and everything it
// reaches copied into a node store) and fragment collection (an old and a
// new version of a record compared over the fields a TreeShape lists, with
// changed records stored and version hints kept).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Kelvane/NodeSource.h"

namespace orsolo::mobile::kelvane {

class FilteringShape {
 public:
  class Weak;
  using Strong = FilteringShape;

  FilteringShape() = default;
  // Children are kept sorted by alias name.
  explicit FilteringShape(std::vector<std::shared_ptr<const Weak>> children);
  virtual ~FilteringShape() = default;

  const std::vector<std::shared_ptr<const Weak>>& children() const { return children_; }
  std::shared_ptr<const Weak> find(std::string_view name) const;

 private:
  std::vector<std::shared_ptr<const Weak>> children_;
};

class FilteringShape::Weak : public FilteringShape {
 public:
  Weak(std::string alias, std::vector<std::shared_ptr<const Weak>> children)
      : FilteringShape(std::move(children)), alias_(std::move(alias)) {}
  const std::string& aliasName() const { return alias_; }

 private:
  std::string alias_;
};

class NodeSink {
 public:
  virtual ~NodeSink() = default;
  // Stores a record that has a key; null for one without.
  RecordPtr store(const RecordPtr& record) {
    if (!record || !record->hasPrimaryKey()) return nullptr;
    return storeImpl(record);
  }

 protected:
  virtual RecordPtr storeImpl(const RecordPtr& record) = 0;
};

class NodeStore : public NodeSource, public NodeSink {};

class DeepEqualHints {
 public:
  static constexpr std::uint32_t kInitialVersion = 0;

  static std::uint32_t hashOf(const Record& record);

  void track(const Record& record);
  void track(const Record& record, std::uint32_t version, bool changed);
  static void track(const DeepEqualHints* previous, DeepEqualHints* next, const RecordPtr& record, bool changed);

  const std::unordered_map<std::uint32_t, std::uint32_t>& table() const { return table_; }
  std::unordered_map<std::uint32_t, std::uint32_t>& table() { return table_; }

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> table_;
};

class TreeShape {
 public:
  class Resolver {
   public:
    virtual ~Resolver() = default;
    // The shape of a record type.
    virtual std::shared_ptr<const TreeShape> shapeFor(const char* typeName, const void* context) const = 0;
    // The name of the field this resolver stands for.
    virtual std::string fieldName(const void* context) const = 0;
  };

  virtual ~TreeShape() = default;
  virtual const std::vector<std::shared_ptr<const Resolver>>& fieldResolvers() const = 0;
};

namespace detail {

struct CollectorConfig {
  std::shared_ptr<NodeStore> nodeStore;
  const void* resolverContext = nullptr;
  std::shared_ptr<const NodeSource> newSource;
  std::shared_ptr<const NodeSource> oldSource;
  std::function<std::shared_ptr<const FilteringShape>(std::uint32_t)> shapeFunction;
  bool oneSidedRemoval = false;
  const DeepEqualHints* previousHints = nullptr;
  DeepEqualHints* nextHints = nullptr;
  bool connection = false;
  std::string connectionPrefix;
  bool connectionMatching = false;
};

class CollectorForFragment {
 public:
  CollectorForFragment(std::shared_ptr<const TreeShape::Resolver> resolver,
                       std::shared_ptr<const FilteringShape> filter, const CollectorConfig& config)
      : resolver_(std::move(resolver)), filter_(std::move(filter)), config_(&config) {}

  bool collect(const RecordPtr& oldRecord, const RecordPtr& newRecord, bool track);
  void sinkIfNeeded(const RecordPtr& oldRecord, const NodeSource* oldSource, const RecordPtr& newRecord,
                    const NodeSource* newSource);

  // Whether a field below this collector counts as a change.
  bool relevant() const { return !config_->shapeFunction || filter_ != nullptr; }
  const CollectorConfig& config() const { return *config_; }
  RecordPtr fetchOld(const RecordRef& ref) const;
  RecordPtr fetchNew(const RecordRef& ref) const;

 private:
  RecordPtr mergeForStore(const RecordPtr& base, const RecordPtr& update) const;

  std::shared_ptr<const TreeShape::Resolver> resolver_;
  std::shared_ptr<const FilteringShape> filter_;
  const CollectorConfig* config_;
};

bool findRecordsToCollect(const RecordRef& oldRef, const RecordRef& newRef, CollectorForFragment& child, bool track);

// (changed, result) of the filtered merge of an incoming reference into an
// existing one (or none).
std::pair<bool, RecordRef> mergeWithFilter(const RecordRef& incoming, const RecordRef* existing,
                                           const std::shared_ptr<const FilteringShape>& shape);

}  // namespace detail

// The base with those fields of the update merged in that the shape names;
// the base itself when nothing changes.
RecordPtr mergeWithFilter(const RecordPtr& base, const RecordPtr& update,
                          const std::shared_ptr<const FilteringShape>& shape);

// Stores the record and every record it reaches (through the source) into
// the store; stops at records the store already has.
void shrinkSource(const RecordPtr& record, const NodeSource& source, NodeStore& store);

}  // namespace orsolo::mobile::kelvane
