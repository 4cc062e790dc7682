#include "ktq/StreamId.h"

#include <fmt/format.h>

namespace ktq {

const char* toString(RecordableTypeId typeId) {
  switch (typeId) {
    case RecordableTypeId::KTQIndex:
      return "KTQ Index";
    case RecordableTypeId::KTQDescription:
      return "KTQ Description";
    case RecordableTypeId::Undefined:
      return "Undefined";
  }
  return "Recordable";
}

std::string StreamId::getName() const {
  if (typeId_ == RecordableTypeId::Undefined || typeId_ == RecordableTypeId::KTQIndex ||
      typeId_ == RecordableTypeId::KTQDescription) {
    return fmt::format("{} #{}", toString(typeId_), instanceId_);
  }
  return fmt::format("Recordable Type {} #{}", static_cast<unsigned>(typeId_), instanceId_);
}

}  // namespace ktq
