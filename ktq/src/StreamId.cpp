/*
 * Turns stream ids into text, either as a readable name taken from a small table or as plain
 * numbers.
 */
#include "ktq/StreamId.h"

#include <fmt/format.h>

#include <unordered_map>

namespace ktq {

namespace {

const std::unordered_map<uint16_t, const char*>& typeNames() {
  // Built on the first call, so it is ready even if another file's static initialization asks for
  // a name.
  static const std::unordered_map<uint16_t, const char*> names = {
      {static_cast<uint16_t>(RecordableTypeId::KTQIndex), "KTQ Index"},
      {static_cast<uint16_t>(RecordableTypeId::KTQDescription), "KTQ Description"},
      {static_cast<uint16_t>(RecordableTypeId::InputDataRecordableClass), "Input Data Class"},
      {static_cast<uint16_t>(RecordableTypeId::AnnotationRecordableClass), "Annotation Data Class"},
      {static_cast<uint16_t>(RecordableTypeId::DeviceIndependentRgbImages),
       "Device-independent RGB Images (hand & body)"},
  };
  return names;
}

}  // namespace

std::string toString(RecordableTypeId typeId) {
  const auto& names = typeNames();
  auto found = names.find(static_cast<uint16_t>(typeId));
  if (found != names.end()) {
    return found->second;
  }
  // The number goes into the text, so two unlisted types can still be told apart.
  return fmt::format("<Unknown device type '{}'>", static_cast<unsigned>(typeId));
}

std::string StreamId::getName() const { return fmt::format("{} #{}", toString(typeId_), instanceId_); }

// Does not use the name table, so rewording a name leaves it unchanged. Type 7, instance 2 gives
// "7-2".
std::string StreamId::getNumericName() const {
  return fmt::format("{}-{}", static_cast<unsigned>(typeId_), instanceId_);
}

}  // namespace ktq
