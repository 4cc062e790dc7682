#pragma once
// Records: nodes of the graph store. A record is an instance of a schema
// type whose fields are held by value proxies in a sorted, copy-on-write
// field list. Records are handed around as shared pointers to constant
// records; only a new record (newInstance, mutableClone) is changed, before
// it is handed out.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Kelvane/Exception.h"
#include "Kelvane/GraphSchema.h"
#include "Kelvane/NodeKey.h"
#include "Kelvane/TypeProxy.h"

namespace orsolo::mobile::kelvane {

namespace detail {

class DynamicFields {
 public:
  using Entry = std::pair<std::string, TypeProxyPointer>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // The field's proxy; when absent, the unset exemplar of the kind (the
  // list is not changed).
  const TypeProxy& field(std::string_view name, char kind) const;
  // The field's own proxy, added as a fresh unset proxy of the kind when
  // absent.
  TypeProxy& field(std::string_view name, char kind);
  const TypeProxy* fieldOrNull(std::string_view name) const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Absent and unset fields are equivalent.
  bool operator==(const DynamicFields& other) const;

  // Merges the set fields of incoming into this list: 0 when nothing
  // changed, 1 when this list was empty and became a copy of incoming, 2
  // when this list was rebuilt.
  int mergeInto(const DynamicFields& incoming);

  static void assertProperType(const TypeProxy& proxy, char kind);

 private:
  std::vector<Entry>::iterator find(std::string_view name);
  std::vector<Entry>::const_iterator find(std::string_view name) const;

  std::vector<Entry> entries_;
};

}  // namespace detail

class Record : public std::enable_shared_from_this<Record> {
 public:
  explicit Record(const GraphSchema::Type* type, std::string fallbackKey = std::string())
      : type_(type), fallbackKey_(std::move(fallbackKey)) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::shared_ptr<Record> newInstance() const;
  std::shared_ptr<Record> mutableClone() const;

  const GraphSchema::Type* type() const { return type_; }
  std::uint32_t typeValue() const { return type_->typeId(); }
  const char* typeName() const { return type_->name(); }
  bool hasPrimaryKeyField() const { return type_->hasPrimaryKeyField(); }
  const std::string& fallbackKey() const { return fallbackKey_; }

  // The primary-key text proxy, or null when the type has no primary key.
  const StringProxy* primaryKeyProxy() const;
  StringProxy* primaryKeyProxy();

  bool isStrongRecord() const;
  std::string primaryKeyValue() const;
  bool hasPrimaryKey() const;
  NodeKey nodeKeyValue() const;

  bool isEqual(const Record& other) const;

  // Iteration over the set fields, in name order.
  class const_iterator {
   public:
    using Inner = detail::DynamicFields::const_iterator;
    const_iterator(Inner at, Inner end) : at_(at), end_(end) { skip(); }
    const detail::DynamicFields::Entry& operator*() const { return *at_; }
    const detail::DynamicFields::Entry* operator->() const { return &*at_; }
    const_iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }
    bool operator!=(const const_iterator& o) const { return at_ != o.at_; }

   private:
    void skip() {
      while (at_ != end_ && !at_->second->isSet()) ++at_;
    }
    Inner at_, end_;
  };
  const_iterator begin() const { return const_iterator(fields_.begin(), fields_.end()); }
  const_iterator end() const { return const_iterator(fields_.end(), fields_.end()); }

  const TypeProxy* fieldOrNull(std::string_view name) const { return fields_.fieldOrNull(name); }
  TypeProxy& fieldByChar(std::string_view name, char kind) { return fields_.field(name, kind); }
  const TypeProxy& fieldByChar(std::string_view name, char kind) const { return fields_.field(name, kind); }

  template <class P>
  const P& field(std::string_view name) const {
    return static_cast<const P&>(fields_.field(name, P::kKind));
  }
  template <class P>
  P& field(std::string_view name) {
    return static_cast<P&>(fields_.field(name, P::kKind));
  }

  // This record with the incoming record's set fields merged in; this
  // record itself when nothing changes.
  RecordPtr merge(const RecordPtr& incoming) const;

  const detail::DynamicFields& fields() const { return fields_; }

 private:
  const GraphSchema::Type* type_;
  detail::DynamicFields fields_;
  std::string fallbackKey_;
};

}  // namespace orsolo::mobile::kelvane
