/*
 * Gives a recordable its stream id and its descriptive tags, and creates its records. The
 * constructor draws a fresh instance id and fills tags_.ktq, the same map that addRecordFormat
 * later extends with format definitions. New records come from the record manager unless a
 * creation hook is set.
 */
#include "ktq/Recordable.h"

#include <map>
#include <mutex>

#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

namespace ktq {

namespace {

const std::string kFlavorTagName = "KTQ_Recordable_Flavor";
const std::string kOriginalNameTagName = "KTQ_Original_Recordable_Name";
const std::string kSerialNumberTagName = "KTQ_Serial_Number";

}  // namespace

Recordable::Recordable(RecordableTypeId typeId, const std::string& flavor)
    : streamId_(typeId, getNewInstanceId(typeId)) {
  const auto id = static_cast<uint16_t>(typeId);
  // Both ends belong to the class range. Ids outside it may come with an empty flavor, in which
  // case no flavor tag is stored at all.
  const bool isClassId = id >= kFirstRecordableClassId && id <= kLastRecordableClassId;
  PINDLE_CHECK(!isClassId || !flavor.empty(),
               "Recordable flavor required when using Recordable Class Ids such as {}", toString(typeId));
  if (!flavor.empty()) {
    tags_.ktq[kFlavorTagName] = flavor;
  }
  tags_.ktq[kOriginalNameTagName] = toString(typeId);
  tags_.ktq[kSerialNumberTagName] = os::getUniqueSessionId();
}

Recordable::~Recordable() {
  recordCreationHook_ = nullptr;
}

// Searches the user tags only, not those in tags_.ktq. An unknown name yields a static empty
// string, so the reference stays valid, but a missing tag looks the same as an empty one.
const std::string& Recordable::getTag(const std::string& name) const {
  static const std::string kEmpty;
  auto found = tags_.user.find(name);
  return found != tags_.user.end() ? found->second : kEmpty;
}

uint16_t Recordable::getNewInstanceId(RecordableTypeId typeId) {
  // The counters are shared by the whole process and kept per type: creating types A, A, B gives
  // 1, 2, 1. Numbers are not handed back when a recordable is destroyed.
  static std::recursive_mutex mutex;
  static std::map<RecordableTypeId, uint16_t> lastIds;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto found = lastIds.find(typeId);
  if (found == lastIds.end()) {
    lastIds[typeId] = 1;
    return 1;
  }
  return ++found->second;  // 16 bits wide: wraps after 65535
}

const std::string& Recordable::getFlavorTagName() { return kFlavorTagName; }
const std::string& Recordable::getOriginalNameTagName() { return kOriginalNameTagName; }
const std::string& Recordable::getSerialNumberTagName() { return kSerialNumberTagName; }

bool Recordable::addRecordFormat(Record::Type recordType, uint32_t formatVersion, const RecordFormat& format,
                                 const std::vector<const DataLayout*>& layouts) {
  return RecordFormat::addRecordFormat(tags_.ktq, recordType, formatVersion, format, layouts);
}

Record* Recordable::createRecord(double timestamp, Record::Type type, uint32_t formatVersion,
                                 const DataSource& data) {
  // A hook replaces the record manager entirely: its result is returned as is, and recordManager_
  // is not called.
  if (recordCreationHook_) {
    return recordCreationHook_(streamId_, timestamp, type, formatVersion, data);
  }
  return recordManager_.createRecord(timestamp, type, formatVersion, data);
}

}  // namespace ktq
