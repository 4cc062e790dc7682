/*
 * Turns OpenXR values into records: composited pixels, snapshot counts, action states and poses.
 * The constructors choose a flavor, set the compression and register the member layouts config_
 * and data_; the create methods then copy values into those layouts and pass them to createRecord.
 * Configuration and state records carry the timestamp given at construction, while data records
 * carry the one their caller passes. Since the layouts are overwritten by the next call, calls on
 * one stream must not overlap.
 */
#include "ktq_session_capture_streams.h"

namespace ktq::session_capture {

namespace {

// Initialised when this translation unit's globals are. The flavor functions below concatenate it
// on their first call, so that call must not come from another unit's static initialiser, which
// may run earlier.
const std::string kPrefix = "tech/openxr_ext_session_capture/";

// The flavor of a reference space type; std::out_of_range for any other type.
const std::string& referenceFlavor(uint32_t type) { return referenceSpaceFlavors().at(type); }

}  // namespace

const std::string& captureFlavorPrefix() { return kPrefix; }

// ActionStream picks its entry with at(type), so the order here has to follow the enum: a new Type
// without an entry throws std::out_of_range while the stream is being constructed.
const std::vector<std::string>& actionFlavors() {
  static const std::vector<std::string> flavors{kPrefix + "BoolInput", kPrefix + "FloatInput",
                                                kPrefix + "Vector2fInput", kPrefix + "PosefInput"};
  return flavors;
}

// Keys are the OpenXR enum values. A type without an entry, such as LOCAL_FLOOR, makes
// referenceFlavor throw, so a space of that type gets no stream until a flavor is added here.
const std::map<uint32_t, std::string>& referenceSpaceFlavors() {
  static const std::map<uint32_t, std::string> flavors{{XR_REFERENCE_SPACE_TYPE_VIEW, kPrefix + "ViewReference"},
                                                       {XR_REFERENCE_SPACE_TYPE_LOCAL, kPrefix + "LocalReference"},
                                                       {XR_REFERENCE_SPACE_TYPE_STAGE, kPrefix + "StageReference"}};
  return flavors;
}

const std::string& viewStreamFlavor() {
  static const std::string flavor = kPrefix + "ViewStream";
  return flavor;
}

const std::string& colorStreamFlavor() {
  static const std::string flavor = kPrefix + "color";
  return flavor;
}

const std::string& snapshotStreamFlavor() {
  static const std::string flavor = kPrefix + "snapshot";
  return flavor;
}

// Shared by the pose action, reference-space and view streams, so all three store poses alike. The
// quaternion goes in as x, y, z, w with w last, and nothing is normalised or converted.
void setPose(PosefActionStreamData& layout, const XrPosef& pose) {
  layout.position.set({pose.position.x, pose.position.y, pose.position.z});
  layout.orientation.set({pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w});
}

// ---- colour ----

ColorStream::ColorStream(double timestamp)
    : Recordable(RecordableTypeId::DeviceIndependentRgbImages, colorStreamFlavor()), timestamp_(timestamp) {
  setCompression(CompressionPreset::ZstdMedium);
  // The version given here, 1, must equal the one createRecord gets for the same record type,
  // because a format describes records of its own type and version.
  addRecordFormat(RecordType::Configuration, 1, config_.getContentBlock(), {&config_});
  // A data record is the data_ layout followed by raw image bytes. The block's width and height
  // are left at 0 here; the real dimensions travel in the configuration record.
  addRecordFormat(RecordType::Data, 1, data_.getContentBlock() + ContentBlock(ImageFormat::RAW, 0, 0), {&data_});
  // Records here hold whole images, so the cache is kept small: one 1920 x 1080 frame is 1920 *
  // 1080 * 4 = 8,294,400 bytes of pixels.
  getRecordManager().setMaxCacheSize(3);
}

// Writes the size of the last resize(), or 0 x 0 if there was none, so resize() has to come first.
// After a later resize(), a fresh configuration record is needed to describe the new frames.
const Record* ColorStream::createConfigurationRecord() {
  config_.imageWidth.set(width_);
  config_.imageHeight.set(height_);
  config_.imagePixelFormat.set(pixelFormat_);
  return createRecord(timestamp_, RecordType::Configuration, 1, DataSource(config_));
}

// State records have no payload and use version 0, for which no format is registered.
const Record* ColorStream::createStateRecord() { return createRecord(timestamp_, RecordType::State, 0); }

// The image size comes from the last resize(), not from the arguments, so pixels must point to an
// image of exactly that size.
const Record* ColorStream::createDataRecord(uint64_t frameIndex, double timestamp, const void* pixels,
                                            uint64_t rowStride) {
  data_.frameIndex.set(frameIndex);
  // A pixel takes 4 bytes in RGBA8: a width of 1000 gives 4000 bytes per row, while rowStride may
  // be 4096 if the source pads its rows. The cast widens before multiplying, so the product can't
  // wrap at 32 bits.
  const ColorStreamChunk chunk(pixels, height_, static_cast<uint64_t>(width_) * 4, rowStride);
  return createRecord(timestamp, RecordType::Data, 1, DataSource(data_, chunk));
}

// ---- snapshot ----

SnapshotStream::SnapshotStream(double timestamp)
    : Recordable(RecordableTypeId::AnnotationRecordableClass, snapshotStreamFlavor()), timestamp_(timestamp) {
  setCompression(CompressionPreset::None);
  addRecordFormat(RecordType::Configuration, 1, config_.getContentBlock(), {&config_});
  addRecordFormat(RecordType::Data, 1, data_.getContentBlock(), {&data_});
}

// No field is set first, so the configuration layout goes out with its default content.
const Record* SnapshotStream::createConfigurationRecord() {
  return createRecord(timestamp_, RecordType::Configuration, 1, DataSource(config_));
}

const Record* SnapshotStream::createStateRecord() { return createRecord(timestamp_, RecordType::State, 0); }

const Record* SnapshotStream::createDataRecord(double timestamp, uint32_t frameCount) {
  // The count is kept in the signed 32-bit iValue field, which limits it to 2,147,483,647.
  // SessionCapturePlayer reads this stream back through a BoolPlayer.
  data_.iValue.set(static_cast<int>(frameCount));
  return createRecord(timestamp, RecordType::Data, 1, DataSource(data_));
}

// ---- actions ----

ActionStream::ActionStream(const std::string& name, const std::string& subactionPath, ActionStreamConfig::Type type,
                           double timestamp)
    : Recordable(RecordableTypeId::InputDataRecordableClass, actionFlavors().at(static_cast<size_t>(type))),
      name_(name), subactionPath_(subactionPath), type_(type), timestamp_(timestamp) {
  setCompression(CompressionPreset::None);
  // The data format depends on the value type, so it is left to the derived constructors.
  addRecordFormat(RecordType::Configuration, 1, config_.getContentBlock(), {&config_});
}

const Record* ActionStream::createConfigurationRecord() {
  config_.name.stage(name_);
  config_.subactionPath.stage(subactionPath_);
  config_.type.set(type_);
  return createRecord(timestamp_, RecordType::Configuration, 1, DataSource(config_));
}

const Record* ActionStream::createStateRecord() { return createRecord(timestamp_, RecordType::State, 0); }

BoolActionStream::BoolActionStream(const std::string& name, const std::string& subactionPath, double timestamp)
    : ActionStream(name, subactionPath, ActionStreamConfig::Type::Bool, timestamp) {
  // data_ belongs to the derived class and doesn't exist yet while the ActionStream constructor
  // runs, so its format is registered here.
  addRecordFormat(RecordType::Data, 1, data_.getContentBlock(), {&data_});
}

const Record* BoolActionStream::createDataRecord(double timestamp, bool value) {
  // Booleans share the 32-bit integer layout and are stored as 1 or 0, which replay casts straight
  // back to XrBool32.
  data_.iValue.set(value ? 1 : 0);
  return createRecord(timestamp, RecordType::Data, 1, DataSource(data_));
}

FloatActionStream::FloatActionStream(const std::string& name, const std::string& subactionPath, double timestamp)
    : ActionStream(name, subactionPath, ActionStreamConfig::Type::Float, timestamp) {
  addRecordFormat(RecordType::Data, 1, data_.getContentBlock(), {&data_});
}

const Record* FloatActionStream::createDataRecord(double timestamp, float value) {
  data_.fValue.set(value);
  return createRecord(timestamp, RecordType::Data, 1, DataSource(data_));
}

Vector2fActionStream::Vector2fActionStream(const std::string& name, const std::string& subactionPath,
                                           double timestamp)
    : ActionStream(name, subactionPath, ActionStreamConfig::Type::Vector2f, timestamp) {
  addRecordFormat(RecordType::Data, 1, data_.getContentBlock(), {&data_});
}

const Record* Vector2fActionStream::createDataRecord(double timestamp, const XrVector2f& value) {
  data_.value.set({value.x, value.y});
  return createRecord(timestamp, RecordType::Data, 1, DataSource(data_));
}

PosefActionStream::PosefActionStream(const std::string& name, const std::string& subactionPath, double timestamp)
    : ActionStream(name, subactionPath, ActionStreamConfig::Type::Posef, timestamp) {
  addRecordFormat(RecordType::Data, 1, data_.getContentBlock(), {&data_});
}

const Record* PosefActionStream::createDataRecord(double timestamp, const XrPosef& pose) {
  setPose(data_, pose);
  return createRecord(timestamp, RecordType::Data, 1, DataSource(data_));
}

// ---- reference spaces and views ----

ReferenceSpaceStream::ReferenceSpaceStream(uint32_t referenceSpaceType, uint32_t id, double timestamp)
    : Recordable(RecordableTypeId::InputDataRecordableClass, referenceFlavor(referenceSpaceType)),
      referenceSpaceType_(referenceSpaceType), id_(id), timestamp_(timestamp) {
  setCompression(CompressionPreset::None);
  addRecordFormat(RecordType::Configuration, 1, config_.getContentBlock(), {&config_});
  addRecordFormat(RecordType::Data, 1, data_.getContentBlock(), {&data_});
}

const Record* ReferenceSpaceStream::createConfigurationRecord() {
  config_.type.set(referenceSpaceType_);
  // Replay finds the live space through this id, comparing it with the low 32 bits of the space
  // handles.
  config_.id.set(id_);
  return createRecord(timestamp_, RecordType::Configuration, 1, DataSource(config_));
}

const Record* ReferenceSpaceStream::createStateRecord() { return createRecord(timestamp_, RecordType::State, 0); }

const Record* ReferenceSpaceStream::createDataRecord(double timestamp, const XrPosef& pose) {
  setPose(data_, pose);
  return createRecord(timestamp, RecordType::Data, 1, DataSource(data_));
}

ViewStream::ViewStream(uint32_t id, double timestamp)
    : Recordable(RecordableTypeId::InputDataRecordableClass, viewStreamFlavor()), id_(id), timestamp_(timestamp) {
  setCompression(CompressionPreset::None);
  addRecordFormat(RecordType::Configuration, 1, config_.getContentBlock(), {&config_});
  addRecordFormat(RecordType::Data, 1, data_.getContentBlock(), {&data_});
}

const Record* ViewStream::createConfigurationRecord() {
  // View streams share one flavor, so this id alone tells the views apart; replay uses it as the
  // index into the application's view array.
  config_.id.set(id_);
  return createRecord(timestamp_, RecordType::Configuration, 1, DataSource(config_));
}

const Record* ViewStream::createStateRecord() { return createRecord(timestamp_, RecordType::State, 0); }

const Record* ViewStream::createDataRecord(double timestamp, const XrPosef& pose) {
  setPose(data_, pose);
  return createRecord(timestamp, RecordType::Data, 1, DataSource(data_));
}

}  // namespace ktq::session_capture
