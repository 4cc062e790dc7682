#pragma once
// The viewer record of an analytics session: a record of the schema type
// "Viewer" together with the node source it was read from.
#include <memory>

#include "Kelvane/NodeSource.h"

namespace ombrix::zendql {

class TypeModelBase {
 public:
  // The empty node source shared by every generated record type; alive
  // until exit.
  static const std::shared_ptr<const orsolo::mobile::kelvane::NodeSource>& sharedEmptySource();
};

}  // namespace ombrix::zendql

namespace ombrix::wqz::kelvane::generated::types {

class Viewer : public ombrix::zendql::TypeModelBase {
 public:
  // The empty Viewer.
  Viewer();
  Viewer(orsolo::mobile::kelvane::RecordPtr record, std::shared_ptr<const orsolo::mobile::kelvane::NodeSource> source)
      : record_(std::move(record)), source_(std::move(source)) {}

  // The shared empty Viewer record, made once from the schema's "Viewer".
  static const orsolo::mobile::kelvane::RecordPtr& staticEmptyInstance();

  const orsolo::mobile::kelvane::RecordPtr& record() const { return record_; }
  const std::shared_ptr<const orsolo::mobile::kelvane::NodeSource>& source() const { return source_; }

 private:
  orsolo::mobile::kelvane::RecordPtr record_;
  std::shared_ptr<const orsolo::mobile::kelvane::NodeSource> source_;
};

}  // namespace ombrix::wqz::kelvane::generated::types
