// The fields of data layouts: the piece base, the element types and the kinds
// (value, fixed-count array, vector, string map, string) over them.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "ktq/DataLayout.h"
#include "ktq/GeometryTypes.h"
#include "ktq/RecordFormat.h"

namespace ktq {

// A one-byte truth value, an element type of its own ("Bool"). Its byte is
// kept as stored: record data may hold any byte there, which reads as true
// when it is not 0 and compares by the byte.
class Bool {
 public:
  Bool(bool value = false) : value_(value ? 1 : 0) {}  // NOLINT: converts implicitly like a bool
  operator bool() const { return value_ != 0; }
  bool operator==(const Bool& other) const { return value_ == other.value_; }

 private:
  uint8_t value_;
};
static_assert(sizeof(Bool) == 1, "Bool must be one byte");

// The base of every field of a layout.
class DataPiece {
 public:
  // What a constructor from a layout's JSON description receives.
  struct MakerBundle {
    const char* label;
    const rapidjson::Value& pieceJson;
    size_t arraySize;
  };

  virtual ~DataPiece();
  DataPiece(const DataPiece&) = delete;
  DataPiece& operator=(const DataPiece&) = delete;

  const std::string& getLabel() const { return label_; }
  DataPieceType getPieceType() const { return pieceType_; }
  // The bytes the piece takes in the fixed area, or DataLayout::kVariableSize.
  size_t getPieceSize() const { return fixedSize_; }
  // Byte offset in the fixed area, index position for variable-size pieces,
  // or DataLayout::kNotFound.
  size_t getOffset() const { return offset_; }
  void setOffset(size_t offset) { offset_ = offset; }
  DataLayout& getDataLayout() const { return layout_; }
  const std::map<std::string, std::string>& getTags() const { return tags_; }
  void setTag(const std::string& name, const std::string& value) { tags_[name] = value; }
  bool isRequired() const { return required_; }
  void setRequired(bool required) { required_ = required; }
  // The field type name, such as DataPieceValue<float>.
  std::string getTypeName() const;

  // Same kind, fixed size, label and element type name.
  bool isMatch(const DataPiece& other) const;

  virtual size_t getVariableSize() const = 0;
  virtual size_t collectVariableData(int8_t* data, size_t bufferSize) = 0;
  virtual const std::string& getElementTypeName() const = 0;
  virtual bool isAvailable() const = 0;
  virtual void print(std::ostream& out, const std::string& indent = "") const = 0;
  virtual void printCompact(std::ostream& out, const std::string& indent = "") const = 0;
  // Adds "name", "type", "offset"/"index", "tags" and "required".
  virtual void serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile);
  virtual bool stageCurrentValue() { return isAvailable(); }
  // A piece of the same definition, declared into the layout being declared.
  virtual std::unique_ptr<DataPiece> clone() const = 0;
  // Same definition: isMatch, required flag and tags (kinds add their defaults).
  virtual bool isSame(const DataPiece* other) const;
  virtual bool stageFrom(const DataPiece* other) = 0;

 protected:
  DataPiece(const std::string& label, DataPieceType type, size_t fixedSize);

  // Copies `size` bytes at `offset_` of the reading layout's fixed area; false
  // when they are not all there.
  bool readFixed(void* destination, size_t size) const;
  bool writeFixed(const void* source, size_t size);
  // A fixed-size piece laid out in a layout whose fixed buffer waits for its
  // first record (a layout read from a description): it has its offset there.
  bool hasPlaceInPendingFixedArea() const;
  // Locates this variable-size piece's bytes in the reading layout.
  // With `emptyIsData`, an entry of no bytes in a record whose variable data
  // is empty is found (a string written empty); otherwise a layout without
  // variable data has none to find.
  bool locateVarData(const int8_t*& data, size_t& size, bool emptyIsData = false) const;
  void copyBaseDefinition(DataPiece& clone) const {
    clone.tags_ = tags_;
    clone.required_ = required_;
  }

  const std::string label_;
  const DataPieceType pieceType_;
  const size_t fixedSize_;
  size_t offset_;
  DataLayout& layout_;
  std::map<std::string, std::string> tags_;
  bool required_ = false;
};

// ---------- element types ----------

template <typename T>
const std::string& getTypeName();

// Reads one element from a JSON value; false (and `out` unchanged) when the
// value is not accepted for the type.
bool getFromJValue(const rapidjson::Value& value, Bool& out);
bool getFromJValue(const rapidjson::Value& value, char& out);
bool getFromJValue(const rapidjson::Value& value, double& out);
bool getFromJValue(const rapidjson::Value& value, float& out);
bool getFromJValue(const rapidjson::Value& value, int64_t& out);
bool getFromJValue(const rapidjson::Value& value, uint64_t& out);
bool getFromJValue(const rapidjson::Value& value, int32_t& out);
bool getFromJValue(const rapidjson::Value& value, uint32_t& out);
bool getFromJValue(const rapidjson::Value& value, int16_t& out);
bool getFromJValue(const rapidjson::Value& value, uint16_t& out);
bool getFromJValue(const rapidjson::Value& value, int8_t& out);
bool getFromJValue(const rapidjson::Value& value, uint8_t& out);

// The JSON value of one element.
rapidjson::Value toJValue(Bool v);
rapidjson::Value toJValue(char v);
rapidjson::Value toJValue(double v);
rapidjson::Value toJValue(float v);
rapidjson::Value toJValue(int64_t v);
rapidjson::Value toJValue(uint64_t v);
rapidjson::Value toJValue(int32_t v);
rapidjson::Value toJValue(uint32_t v);
rapidjson::Value toJValue(int16_t v);
rapidjson::Value toJValue(uint16_t v);
rapidjson::Value toJValue(int8_t v);
rapidjson::Value toJValue(uint8_t v);

// The JSON value of one element, made with `alloc` when it needs storage.
template <typename T>
rapidjson::Value toJValue(const T& v, rapidjson::Document::AllocatorType&) {
  return toJValue(v);
}
// A point: an array of its N coordinates (float coordinates as the doubles
// they widen to, int coordinates as integers).
template <typename T, size_t N>
rapidjson::Value toJValue(const PointND<T, N>& point, rapidjson::Document::AllocatorType& alloc) {
  rapidjson::Value array(rapidjson::kArrayType);
  array.Reserve(static_cast<rapidjson::SizeType>(N), alloc);
  for (size_t i = 0; i < N; ++i) {
    array.PushBack(toJValue(point.dim[i]), alloc);
  }
  return array;
}
// A matrix: an array of its N rows, each as a point.
template <typename T, size_t N>
rapidjson::Value toJValue(const MatrixND<T, N>& matrix, rapidjson::Document::AllocatorType& alloc) {
  rapidjson::Value array(rapidjson::kArrayType);
  array.Reserve(static_cast<rapidjson::SizeType>(N), alloc);
  for (size_t i = 0; i < N; ++i) {
    array.PushBack(toJValue(matrix.dim[i], alloc), alloc);
  }
  return array;
}

template <typename T>
void JsonWrapper::addMember(const char* name, const T& element) {
  value.AddMember(rapidjson::StringRef(name), toJValue(element, alloc), alloc);
}

template <typename T, size_t N>
rapidjson::Value JsonWrapper::jValue(const MatrixND<T, N>& matrix) {
  return toJValue(matrix, alloc);
}

// Reads a point from a JSON array of N numbers. A value that is not such an
// array is answered true and leaves the point as it was. A number with a
// fraction or exponent is first rounded to single precision (within the float
// range), so double coordinates keep float precision; int coordinates are
// truncated toward zero and clamped. An integer outside the 32-bit range, or
// any other JSON value, stops the read with false, the coordinates before it
// stored.
template <typename T, size_t N>
bool getFromJValue(const rapidjson::Value& value, PointND<T, N>& out);
// Reads a matrix from a JSON array of N rows, each read as a point.
template <typename T, size_t N>
bool getFromJValue(const rapidjson::Value& value, MatrixND<T, N>& out);

// Reads the array member `name` of `container`; false with no values when it
// is missing or not an array. Values the type does not accept are skipped.
template <typename T>
bool getJVector(std::vector<T>& values, const rapidjson::Value& container, const char* name);
// Reads the object member `name` of `container`; a later key replaces an earlier one.
template <typename T>
bool getJMap(std::map<std::string, T>& values, const rapidjson::Value& container, const char* name);
// Adds the member `name` unless `values` is empty.
template <typename T>
void serializeVector(const std::vector<T>& values, JsonWrapper& rj, const char* name);
template <typename T>
void serializeMap(const std::map<std::string, T>& values, JsonWrapper& rj, const char* name);

// Text form of one element in dumps: integers as decimal numbers (char and
// int8_t signed), Bool as 1 or 0, float as the stream has it, double by the
// time-stamp rule (times of 2015..2035 in fixed notation with 3 decimals,
// leaving that precision on the stream).
void printElement(std::ostream& out, Bool v);
void printElement(std::ostream& out, char v);
void printElement(std::ostream& out, double v);
void printElement(std::ostream& out, float v);
void printElement(std::ostream& out, int64_t v);
void printElement(std::ostream& out, uint64_t v);
void printElement(std::ostream& out, int32_t v);
void printElement(std::ostream& out, uint32_t v);
void printElement(std::ostream& out, int16_t v);
void printElement(std::ostream& out, uint16_t v);
void printElement(std::ostream& out, int8_t v);
void printElement(std::ostream& out, uint8_t v);

// Text form of a point, "[", the coordinates separated by ", ", then "]", and
// of a matrix, its rows in that form likewise, each coordinate in the stream's
// own format for its type.
template <typename T, size_t N>
std::ostream& operator<<(std::ostream& out, const PointND<T, N>& point) {
  out << '[';
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) {
      out << ", ";
    }
    out << point.dim[i];
  }
  return out << ']';
}
template <typename T, size_t N>
std::ostream& operator<<(std::ostream& out, const MatrixND<T, N>& matrix) {
  out << '[';
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) {
      out << ", ";
    }
    out << matrix.dim[i];
  }
  return out << ']';
}
template <typename T, size_t N>
void printElement(std::ostream& out, const PointND<T, N>& v) {
  out << v;
}
template <typename T, size_t N>
void printElement(std::ostream& out, const MatrixND<T, N>& v) {
  out << v;
}

// Whether a value field's full print ends its line when the value cannot be
// read: the four-component int point and the matrices leave the line open.
template <typename T>
inline constexpr bool kValueLineEndsWhenUnavailable = true;
template <>
inline constexpr bool kValueLineEndsWhenUnavailable<Point4Di> = false;
template <typename T, size_t N>
inline constexpr bool kValueLineEndsWhenUnavailable<MatrixND<T, N>> = false;

// Writes the value, by its format name when the label is "image_pixel_format",
// "audio_format" or "audio_sample_format".
void printValue(std::ostream& out, uint32_t value, const std::string& label);
void printValue(std::ostream& out, uint8_t value, const std::string& label);
template <typename T>
void printValue(std::ostream& out, T value, const std::string&) {
  printElement(out, value);
}

// How many values a dump puts on one line, judged from the first value.
template <typename T>
size_t getCountPerLine(const T& firstValue);

// Equality of defaults and properties: exact for integers, relative tolerance
// of 1/10000 for floating-point values.
template <typename T>
bool isSameElement(const T& a, const T& b) {
  return a == b;
}
bool isSameElement(const double& a, const double& b);
bool isSameElement(const float& a, const float& b);
// Points and matrices: every component the same, in storage order.
template <typename T, size_t N>
bool isSameElement(const PointND<T, N>& a, const PointND<T, N>& b) {
  for (size_t i = 0; i < N; ++i) {
    if (!isSameElement(a.dim[i], b.dim[i])) {
      return false;
    }
  }
  return true;
}
template <typename T, size_t N>
bool isSameElement(const MatrixND<T, N>& a, const MatrixND<T, N>& b) {
  for (size_t i = 0; i < N; ++i) {
    if (!isSameElement(a.dim[i], b.dim[i])) {
      return false;
    }
  }
  return true;
}
template <typename T, size_t N>
bool isSame(const MatrixND<T, N>& a, const MatrixND<T, N>& b) {
  return isSameElement(a, b);
}
template <typename T, size_t N>
bool isSame(const PointND<T, N>& a, const PointND<T, N>& b) {
  return isSameElement(a, b);
}

template <typename T>
bool isSameVector(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (!isSameElement(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

template <typename T>
bool isSameMap(const std::map<std::string, T>& a, const std::map<std::string, T>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (const auto& [key, value] : a) {
    auto found = b.find(key);
    if (found == b.end() || !isSameElement(value, found->second)) {
      return false;
    }
  }
  return true;
}

template <typename T>
bool isSame(const std::map<std::string, T>& a, const std::map<std::string, T>& b) {
  return isSameMap(a, b);
}
template <typename T>
bool isSame(const std::vector<T>& a, const std::vector<T>& b) {
  return isSameVector(a, b);
}

// ---------- kinds ----------

// One value in the fixed area.
template <typename T>
class DataPieceValue : public DataPiece {
 public:
  explicit DataPieceValue(const std::string& label) : DataPiece(label, DataPieceType::Value, sizeof(T)) {}
  explicit DataPieceValue(const MakerBundle& bundle);

  // The stored value when readable, else the default, else zero.
  T get() const {
    T value{};
    get(value);
    return value;
  }
  bool get(T& value) const;
  // Writes the value into the reading layout's fixed area when it has room.
  void set(const T& value) { writeFixed(&value, sizeof(T)); }
  bool getDefault(T& value) const {
    if (defaultValue_) {
      value = *defaultValue_;
    }
    return defaultValue_ != nullptr;
  }
  const std::map<std::string, T>& getProperties() const { return properties_; }

  size_t getVariableSize() const override { return 0; }
  size_t collectVariableData(int8_t*, size_t) override { return 0; }
  const std::string& getElementTypeName() const override { return ::ktq::getTypeName<T>(); }
  bool isAvailable() const override;
  void print(std::ostream& out, const std::string& indent = "") const override;
  void printCompact(std::ostream& out, const std::string& indent = "") const override;
  void serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) override;
  std::unique_ptr<DataPiece> clone() const override;
  bool isSame(const DataPiece* other) const override;
  bool stageFrom(const DataPiece*) override { return false; }

 private:
  std::map<std::string, T> properties_;
  std::unique_ptr<T> defaultValue_;
};

// A fixed count of values side by side in the fixed area.
template <typename T>
class DataPieceArray : public DataPiece {
 public:
  DataPieceArray(const std::string& label, size_t count)
      : DataPiece(label, DataPieceType::Array, count * sizeof(T)), count_(count) {}
  explicit DataPieceArray(const MakerBundle& bundle);

  size_t getArraySize() const { return count_; }
  // The stored values when readable (true), else the defaults (false).
  bool get(std::vector<T>& values) const;
  const std::vector<T>& getDefault() const { return defaultValues_; }
  const std::map<std::string, T>& getProperties() const { return properties_; }

  size_t getVariableSize() const override { return 0; }
  size_t collectVariableData(int8_t*, size_t) override { return 0; }
  const std::string& getElementTypeName() const override { return ::ktq::getTypeName<T>(); }
  bool isAvailable() const override;
  void print(std::ostream& out, const std::string& indent = "") const override;
  void printCompact(std::ostream& out, const std::string& indent = "") const override;
  void serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) override;
  std::unique_ptr<DataPiece> clone() const override;
  bool isSame(const DataPiece* other) const override;
  bool stageFrom(const DataPiece*) override { return false; }

 private:
  const size_t count_;
  std::map<std::string, T> properties_;
  std::vector<T> defaultValues_;
};

// Any number of values in the variable data.
template <typename T>
class DataPieceVector : public DataPiece {
 public:
  explicit DataPieceVector(const std::string& label)
      : DataPiece(label, DataPieceType::Vector, DataLayout::kVariableSize) {}
  explicit DataPieceVector(const MakerBundle& bundle);

  // The stored values when readable (true), else the defaults (false).
  bool get(std::vector<T>& values) const;
  // Sets the values the next record stores.
  void stage(const std::vector<T>& values) { stagedValues_ = values; }
  const std::vector<T>& getStagedValues() const { return stagedValues_; }
  const std::vector<T>& getDefault() const { return defaultValues_; }

  size_t getVariableSize() const override { return stagedValues_.size() * sizeof(T); }
  size_t collectVariableData(int8_t* data, size_t bufferSize) override;
  const std::string& getElementTypeName() const override { return ::ktq::getTypeName<T>(); }
  bool isAvailable() const override;
  void print(std::ostream& out, const std::string& indent = "") const override;
  void printCompact(std::ostream& out, const std::string& indent = "") const override;
  void serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) override;
  bool stageCurrentValue() override { return get(stagedValues_); }
  std::unique_ptr<DataPiece> clone() const override;
  bool isSame(const DataPiece* other) const override;
  bool stageFrom(const DataPiece* other) override {
    return static_cast<const DataPieceVector<T>*>(other)->get(stagedValues_);
  }

 private:
  std::vector<T> stagedValues_;
  std::vector<T> defaultValues_;
};

// A map from texts to values, in the variable data.
template <typename T>
class DataPieceStringMap : public DataPiece {
 public:
  explicit DataPieceStringMap(const std::string& label)
      : DataPiece(label, DataPieceType::StringMap, DataLayout::kVariableSize) {}
  explicit DataPieceStringMap(const MakerBundle& bundle);

  // The stored map when it decodes whole (true), else the default map (false).
  bool get(std::map<std::string, T>& values) const;
  void stage(const std::map<std::string, T>& values) { stagedValues_ = values; }
  const std::map<std::string, T>& getStagedValues() const { return stagedValues_; }
  const std::map<std::string, T>& getDefault() const { return defaultValues_; }

  size_t getVariableSize() const override;
  size_t collectVariableData(int8_t* data, size_t bufferSize) override;
  const std::string& getElementTypeName() const override { return ::ktq::getTypeName<T>(); }
  bool isAvailable() const override;
  void print(std::ostream& out, const std::string& indent = "") const override;
  void printCompact(std::ostream& out, const std::string& indent = "") const override;
  void serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) override;
  bool stageCurrentValue() override { return get(stagedValues_); }
  std::unique_ptr<DataPiece> clone() const override;
  bool isSame(const DataPiece* other) const override;
  bool stageFrom(const DataPiece* other) override {
    return static_cast<const DataPieceStringMap<T>*>(other)->get(stagedValues_);
  }

 private:
  std::map<std::string, T> stagedValues_;
  std::map<std::string, T> defaultValues_;
};

// ---------- text fields ----------

template <>
const std::string& getTypeName<std::string>();

// A text in the variable data.
class DataPieceString : public DataPiece {
 public:
  explicit DataPieceString(const std::string& label)
      : DataPiece(label, DataPieceType::String, DataLayout::kVariableSize) {}
  explicit DataPieceString(const MakerBundle& bundle);

  // The stored text when available, else the default.
  std::string get() const {
    std::string value;
    get(value);
    return value;
  }
  bool get(std::string& value) const;
  void stage(const std::string& value) { stagedValue_ = value; }
  const std::string& getStagedValue() const { return stagedValue_; }
  void setDefault(const std::string& value) { defaultValue_ = value; }
  const std::string& getDefault() const { return defaultValue_; }

  size_t getVariableSize() const override { return stagedValue_.size(); }
  size_t collectVariableData(int8_t* data, size_t bufferSize) override;
  const std::string& getElementTypeName() const override { return ::ktq::getTypeName<std::string>(); }
  bool isAvailable() const override;
  void print(std::ostream& out, const std::string& indent = "") const override;
  void printCompact(std::ostream& out, const std::string& indent = "") const override;
  void serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) override;
  bool stageCurrentValue() override { return get(stagedValue_); }
  std::unique_ptr<DataPiece> clone() const override;
  bool isSame(const DataPiece* other) const override;
  bool stageFrom(const DataPiece* other) override {
    return static_cast<const DataPieceString*>(other)->get(stagedValue_);
  }

 private:
  std::string stagedValue_;
  std::string defaultValue_;
};

// A vector of texts: a u32 count, then each text as a u32 length and its bytes.
template <>
class DataPieceVector<std::string> : public DataPiece {
 public:
  explicit DataPieceVector(const std::string& label)
      : DataPiece(label, DataPieceType::Vector, DataLayout::kVariableSize) {}
  explicit DataPieceVector(const MakerBundle& bundle);

  bool get(std::vector<std::string>& values) const;
  void stage(const std::vector<std::string>& values) { stagedValues_ = values; }
  const std::vector<std::string>& getStagedValues() const { return stagedValues_; }
  void setDefault(const std::vector<std::string>& values) { defaultValues_ = values; }
  const std::vector<std::string>& getDefault() const { return defaultValues_; }

  size_t getVariableSize() const override;
  size_t collectVariableData(int8_t* data, size_t bufferSize) override;
  const std::string& getElementTypeName() const override { return ::ktq::getTypeName<std::string>(); }
  bool isAvailable() const override;
  void print(std::ostream& out, const std::string& indent = "") const override;
  void printCompact(std::ostream& out, const std::string& indent = "") const override;
  void serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) override;
  bool stageCurrentValue() override { return get(stagedValues_); }
  std::unique_ptr<DataPiece> clone() const override;
  bool isSame(const DataPiece* other) const override;
  bool stageFrom(const DataPiece* other) override {
    return static_cast<const DataPieceVector<std::string>*>(other)->get(stagedValues_);
  }

 private:
  std::vector<std::string> stagedValues_;
  std::vector<std::string> defaultValues_;
};

// A map of texts: per entry in key order, u32 key length, key, u32 value length, value.
template <>
class DataPieceStringMap<std::string> : public DataPiece {
 public:
  explicit DataPieceStringMap(const std::string& label)
      : DataPiece(label, DataPieceType::StringMap, DataLayout::kVariableSize) {}
  explicit DataPieceStringMap(const MakerBundle& bundle);

  bool get(std::map<std::string, std::string>& values) const;
  void stage(const std::map<std::string, std::string>& values) { stagedValues_ = values; }
  const std::map<std::string, std::string>& getStagedValues() const { return stagedValues_; }
  void setDefault(const std::map<std::string, std::string>& values) { defaultValues_ = values; }
  const std::map<std::string, std::string>& getDefault() const { return defaultValues_; }

  size_t getVariableSize() const override;
  size_t collectVariableData(int8_t* data, size_t bufferSize) override;
  const std::string& getElementTypeName() const override { return ::ktq::getTypeName<std::string>(); }
  bool isAvailable() const override;
  void print(std::ostream& out, const std::string& indent = "") const override;
  void printCompact(std::ostream& out, const std::string& indent = "") const override;
  void serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) override;
  bool stageCurrentValue() override { return get(stagedValues_); }
  std::unique_ptr<DataPiece> clone() const override;
  bool isSame(const DataPiece* other) const override;
  bool stageFrom(const DataPiece* other) override {
    return static_cast<const DataPieceStringMap<std::string>*>(other)->get(stagedValues_);
  }

 private:
  std::map<std::string, std::string> stagedValues_;
  std::map<std::string, std::string> defaultValues_;
};

// A value piece that stores an enumeration by its numeric value as T.
template <typename E, typename T>
class DataPieceEnum : public DataPieceValue<T> {
 public:
  explicit DataPieceEnum(const std::string& label) : DataPieceValue<T>(label) {}
  explicit DataPieceEnum(const DataPiece::MakerBundle& bundle) : DataPieceValue<T>(bundle) {}

  E get() const { return static_cast<E>(DataPieceValue<T>::get()); }
  bool get(E& value) const {
    T raw{};
    const bool read = DataPieceValue<T>::get(raw);
    value = static_cast<E>(raw);
    return read;
  }
  void set(E value) { DataPieceValue<T>::set(static_cast<T>(value)); }
};

#define KTQ_FOR_EACH_SCALAR(MACRO) \
  MACRO(Bool)                      \
  MACRO(char)                      \
  MACRO(double)                    \
  MACRO(float)                     \
  MACRO(int64_t)                   \
  MACRO(uint64_t)                  \
  MACRO(int32_t)                   \
  MACRO(uint32_t)                  \
  MACRO(int16_t)                   \
  MACRO(uint16_t)                  \
  MACRO(int8_t)                    \
  MACRO(uint8_t)

#define KTQ_DECLARE_SCALAR_PIECES(T)         \
  template <>                                \
  const std::string& getTypeName<T>();       \
  extern template class DataPieceValue<T>;   \
  extern template class DataPieceArray<T>;   \
  extern template class DataPieceVector<T>;  \
  extern template class DataPieceStringMap<T>;
KTQ_FOR_EACH_SCALAR(KTQ_DECLARE_SCALAR_PIECES)
KTQ_FOR_EACH_GEOMETRY(KTQ_DECLARE_SCALAR_PIECES)
#undef KTQ_DECLARE_SCALAR_PIECES

}  // namespace ktq
