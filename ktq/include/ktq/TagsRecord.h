// The tags record (a stream's tags, written as a record when the stream joins
// a file after its description record was written), the player that folds it
// back into the reader's stream tags, and the file-tag conventions.
#pragma once

#include <map>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "ktq/DescriptionRecord.h"
#include "ktq/RecordFormatStreamPlayer.h"

namespace ktq {

class RecordFileReader;
class RecordFileWriter;

class TagsRecord : public AutoDataLayout {
 public:
  static constexpr uint32_t kTagsVersion = 1;

  DataPieceStringMap<std::string> ktqTags{"ktq_tags"};
  DataPieceStringMap<std::string> userTags{"user_tags"};

  AutoDataLayoutEnd endLayout;
};

class TagsRecordPlayer : public RecordFormatStreamPlayer {
 public:
  TagsRecordPlayer(RecordFileReader* fileReader, std::map<StreamId, StreamTags>& streamTags);
  ~TagsRecordPlayer() override;

  // Makes the player and the reader able to decode the next tags record of `streamId`.
  void prepareToReadTagsFor(StreamId streamId);
  bool onDataLayoutRead(const CurrentRecord& record, size_t blockIndex, DataLayout& layout) override;

 private:
  std::map<StreamId, StreamTags>* streamTags_;
  TagsRecord tagsRecord_;
};

namespace tag_conventions {

// File tag "capture_time_epoch": whole seconds since the Unix epoch.
void addCaptureTime(RecordFileWriter& writer);
// File tag "os_fingerprint".
void addOsFingerprint(RecordFileWriter& writer);

}  // namespace tag_conventions

}  // namespace ktq
