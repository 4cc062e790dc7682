// A recorded stream: its identity, its tags, its record queue, and the record
// formats it declares.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ktq/DataSource.h"
#include "ktq/DescriptionRecord.h"
#include "ktq/Record.h"
#include "ktq/RecordFormat.h"
#include "ktq/StreamId.h"

namespace ktq {

class DataLayout;

class Recordable {
 public:
  using RecordCreationHook =
      std::function<Record*(StreamId, double, Record::Type, uint32_t, const DataSource&)>;

  // A type id from 200 to 999 needs a non-empty flavor: without one the
  // process ends.
  Recordable(RecordableTypeId typeId, const std::string& flavor = {});
  virtual ~Recordable();
  Recordable(const Recordable&) = delete;
  Recordable& operator=(const Recordable&) = delete;

  // One record of each kind from the stream's current settings.
  virtual const Record* createConfigurationRecord() = 0;
  virtual const Record* createStateRecord() = 0;

  StreamId getStreamId() const { return streamId_; }
  const StreamTags& getStreamTags() const { return tags_; }
  void setTag(const std::string& name, const std::string& value) { tags_.user[name] = value; }
  const std::string& getTag(const std::string& name) const;

  static uint16_t getNewInstanceId(RecordableTypeId typeId);
  static const std::string& getFlavorTagName();
  static const std::string& getOriginalNameTagName();
  static const std::string& getSerialNumberTagName();

  void setCompression(CompressionPreset preset) { recordManager_.setCompression(preset); }
  bool addRecordFormat(Record::Type recordType, uint32_t formatVersion, const RecordFormat& format,
                       const std::vector<const DataLayout*>& layouts = {});

  Record* createRecord(double timestamp, Record::Type type, uint32_t formatVersion,
                       const DataSource& data = DataSource());

  void setRecordCreationHook(RecordCreationHook hook) { recordCreationHook_ = std::move(hook); }
  bool isActive() const { return isActive_; }
  void setActive(bool active) { isActive_ = active; }
  RecordManager& getRecordManager() { return recordManager_; }

 private:
  friend class RecordFileWriter;
  StreamId streamId_;
  StreamTags tags_;
  RecordManager recordManager_;
  RecordCreationHook recordCreationHook_;
  bool isActive_ = true;
};

}  // namespace ktq
