#pragma once

// The recordable streams session capture adds to a recording file: composited
// colour frames (8003), snapshot groups (400), and the action, reference-space
// and view streams (300), told apart by flavor.

#include <openxr/openxr.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ktq/Recordable.h"
#include "ktq_session_capture_record.h"

namespace ktq::session_capture {

// Flavors of the action streams, indexed by ActionStreamConfig::Type.
const std::vector<std::string>& actionFlavors();
// Flavors of the reference-space streams by XrReferenceSpaceType (VIEW, LOCAL, STAGE).
const std::map<uint32_t, std::string>& referenceSpaceFlavors();
// The flavor of the view streams, of the colour stream and of the snapshot stream.
const std::string& viewStreamFlavor();
const std::string& colorStreamFlavor();
const std::string& snapshotStreamFlavor();
// The prefix shared by every session-capture flavor.
const std::string& captureFlavorPrefix();

class ColorStream : public ktq::Recordable {
 public:
  explicit ColorStream(double timestamp);
  const ktq::Record* createConfigurationRecord() override;
  const ktq::Record* createStateRecord() override;
  void resize(uint32_t width, uint32_t height) {
    width_ = width;
    height_ = height;
  }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const ktq::Record* createDataRecord(uint64_t frameIndex, double timestamp, const void* pixels, uint64_t rowStride);

 private:
  double timestamp_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  ktq::PixelFormat pixelFormat_ = ktq::PixelFormat::RGBA8;
  FrameStreamConfig config_;
  FrameStreamData data_;
};

class SnapshotStream : public ktq::Recordable {
 public:
  explicit SnapshotStream(double timestamp);
  const ktq::Record* createConfigurationRecord() override;
  const ktq::Record* createStateRecord() override;
  const ktq::Record* createDataRecord(double timestamp, uint32_t frameCount);

 private:
  SnapshotStreamConfig config_;
  Int32ActionStreamData data_;
  double timestamp_;
};

class ActionStream : public ktq::Recordable {
 public:
  ActionStream(const std::string& name, const std::string& subactionPath, ActionStreamConfig::Type type,
               double timestamp);
  const ktq::Record* createConfigurationRecord() override;
  const ktq::Record* createStateRecord() override;
  ActionStreamConfig::Type type() const { return type_; }

 protected:
  ActionStreamConfig config_;
  std::string name_;
  std::string subactionPath_;
  ActionStreamConfig::Type type_;
  double timestamp_;
};

class BoolActionStream : public ActionStream {
 public:
  BoolActionStream(const std::string& name, const std::string& subactionPath, double timestamp);
  const ktq::Record* createDataRecord(double timestamp, bool value);

 private:
  Int32ActionStreamData data_;
};

class FloatActionStream : public ActionStream {
 public:
  FloatActionStream(const std::string& name, const std::string& subactionPath, double timestamp);
  const ktq::Record* createDataRecord(double timestamp, float value);

 private:
  FloatActionStreamData data_;
};

class Vector2fActionStream : public ActionStream {
 public:
  Vector2fActionStream(const std::string& name, const std::string& subactionPath, double timestamp);
  const ktq::Record* createDataRecord(double timestamp, const XrVector2f& value);

 private:
  Vector2fActionStreamData data_;
};

class PosefActionStream : public ActionStream {
 public:
  PosefActionStream(const std::string& name, const std::string& subactionPath, double timestamp);
  const ktq::Record* createDataRecord(double timestamp, const XrPosef& pose);

 private:
  PosefActionStreamData data_;
};

class ReferenceSpaceStream : public ktq::Recordable {
 public:
  // Throws std::out_of_range for a reference space type without a flavor.
  ReferenceSpaceStream(uint32_t referenceSpaceType, uint32_t id, double timestamp);
  const ktq::Record* createConfigurationRecord() override;
  const ktq::Record* createStateRecord() override;
  const ktq::Record* createDataRecord(double timestamp, const XrPosef& pose);

 private:
  uint32_t referenceSpaceType_;
  uint32_t id_;
  ReferenceStreamConfig config_;
  PosefActionStreamData data_;
  double timestamp_;
};

class ViewStream : public ktq::Recordable {
 public:
  ViewStream(uint32_t id, double timestamp);
  const ktq::Record* createConfigurationRecord() override;
  const ktq::Record* createStateRecord() override;
  const ktq::Record* createDataRecord(double timestamp, const XrPosef& pose);

 private:
  uint32_t id_;
  ViewStreamConfig config_;
  PosefActionStreamData data_;
  double timestamp_;
};

// Fills a pose layout from an XrPosef.
void setPose(PosefActionStreamData& layout, const XrPosef& pose);

}  // namespace ktq::session_capture
