/*
 * Fills a map of stream tags, which the caller provides, from tags records. prepareToReadTagsFor()
 * registers the record format for a stream, both in readers_ and in that stream's tags. When such
 * a record's layout is read, onDataLayoutRead() maps it onto tagsRecord_, which is shared between
 * streams, and copies the tags out before the next record can overwrite them.
 */
#include "ktq/TagsRecord.h"

#include <ctime>

#include "ktq/RecordFileReader.h"
#include "ktq/RecordFileWriter.h"
#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "TagsRecord");

namespace ktq {

TagsRecordPlayer::TagsRecordPlayer(RecordFileReader* fileReader, std::map<StreamId, StreamTags>& streamTags)
    : streamTags_(&streamTags) {
  fileReader_ = fileReader;
}

TagsRecordPlayer::~TagsRecordPlayer() = default;

void TagsRecordPlayer::prepareToReadTagsFor(StreamId streamId) {
  RecordFormatReader& reader = readers_[ReaderKey(streamId, RecordType::Tags, TagsRecord::kTagsVersion)];
  reader.recordFormat = RecordFormat(tagsRecord_.getContentBlock());
  StreamTags& tags = (*streamTags_)[streamId];
  RecordFormat::addRecordFormat(tags.ktq, RecordType::Tags, TagsRecord::kTagsVersion, reader.recordFormat,
                                {&tagsRecord_});
}

bool TagsRecordPlayer::onDataLayoutRead(const CurrentRecord& record, size_t /*blockIndex*/, DataLayout& layout) {
  if (record.recordType != RecordType::Tags) {
    return true;
  }
  // A layout that can't be mapped leaves the stream's tags as they were.
  if (!tagsRecord_.mapLayout(layout)) {
    return true;
  }
  StreamTags& tags = (*streamTags_)[record.streamId];
  // Emptied first, so the record replaces the tags instead of merging with them, including what
  // prepareToReadTagsFor() added to tags.ktq.
  tags.user.clear();
  tags.ktq.clear();
  tagsRecord_.userTags.get(tags.user);
  tagsRecord_.ktqTags.get(tags.ktq);
  PINDLE_LOG_DEBUG(kChannel, "Read {} KTQ tags and {} user tags for {}", tags.ktq.size(), tags.user.size(),
                   record.streamId.getName());
  // Runs after the log line, which therefore counts the tags as they were read.
  DescriptionRecord::upgradeStreamTags(tags.ktq);
  return true;
}

namespace tag_conventions {

void addCaptureTime(RecordFileWriter& writer) {
  writer.setTag("capture_time_epoch", std::to_string(static_cast<long long>(std::time(nullptr))));
}

void addOsFingerprint(RecordFileWriter& writer) { writer.setTag("os_fingerprint", os::getOsFingerPrint()); }

}  // namespace tag_conventions

}  // namespace ktq
