// The identity of a recorded stream: a 16-bit recordable type id and a 16-bit
// instance id.
#pragma once

#include <cstdint>
#include <string>

namespace ktq {

enum class RecordableTypeId : uint16_t {
  KTQIndex = 1,        // the index record
  KTQDescription = 2,  // the description record
  InputDataRecordableClass = 300,
  AnnotationRecordableClass = 400,
  DeviceIndependentRgbImages = 8003,
  Undefined = 65535,
};

// First and last recordable class ids: streams of these types need a flavor.
inline constexpr uint16_t kFirstRecordableClassId = 200;
inline constexpr uint16_t kLastRecordableClassId = 999;

// Display name of a recordable type id; "<Unknown device type '{}'>" for an id
// without one.
std::string toString(RecordableTypeId typeId);

class StreamId {
 public:
  constexpr StreamId() = default;
  constexpr StreamId(RecordableTypeId typeId, uint16_t instanceId) : typeId_(typeId), instanceId_(instanceId) {}

  RecordableTypeId getTypeId() const { return typeId_; }
  uint16_t getInstanceId() const { return instanceId_; }
  // "<type name> #<instance>".
  std::string getName() const;
  // "<type id>-<instance>".
  std::string getNumericName() const;

  bool operator<(const StreamId& rhs) const {
    return typeId_ < rhs.typeId_ || (typeId_ == rhs.typeId_ && instanceId_ < rhs.instanceId_);
  }
  bool operator==(const StreamId& rhs) const = default;

 private:
  RecordableTypeId typeId_ = RecordableTypeId::Undefined;
  uint16_t instanceId_ = 0;
};

}  // namespace ktq
