/*
 * Builds, on first use, the shared objects behind viewer records: the empty node source, the
 * schema and the empty record. A default Viewer needs the empty record, which needs the schema, so
 * creating the first one can trigger the schema build. Function-local statics make each
 * initialization happen once, even when threads race.
 */
#include "toolcraft/deskmetrics/viewerdatamodel/Viewer.h"

#include "GraphQL/InlineGraphSchema.h"
#include "toolcraft/deskmetrics/viewerdatamodel/PrecompiledSchema.h"

namespace ombrix::zendql {

const std::shared_ptr<const orsolo::mobile::kelvane::NodeSource>& TypeModelBase::sharedEmptySource() {
  static const std::shared_ptr<const orsolo::mobile::kelvane::NodeSource> source =
      orsolo::mobile::kelvane::nodestore::NodeSourceBuilderBase::make({});
  return source;
}

}  // namespace ombrix::zendql

namespace ombrix::wqz::kelvane::generated {

const orsolo::mobile::kelvane::generated::GeneratedGraphSchema& precompiledSchema() {
  // The bytes are constant: the image's owner releases nothing.
  static const std::unique_ptr<orsolo::mobile::kelvane::generated::GeneratedGraphSchema> schema =
      orsolo::graphql::generated::schemaFromFlatbufferData(
          std::shared_ptr<const std::uint8_t>(metadata, [](const std::uint8_t*) {}));
  return *schema;
}

namespace types {

Viewer::Viewer() : record_(staticEmptyInstance()), source_(sharedEmptySource()) {}

const orsolo::mobile::kelvane::RecordPtr& Viewer::staticEmptyInstance() {
  // Must stay a single object, because Session::isViewerSession() recognises the empty Viewer by
  // this pointer.
  static const orsolo::mobile::kelvane::RecordPtr empty =
      std::make_shared<const orsolo::mobile::kelvane::Record>(precompiledSchema().typeForName("Viewer"));
  return empty;
}

}  // namespace types
}  // namespace ombrix::wqz::kelvane::generated
