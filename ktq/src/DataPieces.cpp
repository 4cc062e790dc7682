/*
 * Implements the record fields that hold numbers, points and matrices: single values, arrays of a
 * set length, vectors, and maps keyed by string. Values and arrays are read at a byte offset in
 * the fixed part of a record, vectors and maps from its variable part. Each get() falls back to
 * the default from the JSON definition and returns false when the record does not supply the
 * field. The first half supplies per-type helpers to convert from and to JSON, print and compare;
 * the class templates pick them by overload. The macros at the end instantiate the templates for
 * the listed types, which makes them usable from other source files.
 */
#include "ktq/DataPieces.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include "ktq/helpers/Strings.h"

namespace ktq {

// ---------- element types ----------

#define KTQ_DEFINE_TYPE_NAME(T)                \
  template <>                                  \
  const std::string& getTypeName<T>() {        \
    static const std::string name = #T;        \
    return name;                               \
  }
// Each name is the spelling of the type in the list, so changing an entry there changes the
// returned text. The function-local static lets the function return a reference that stays valid.
KTQ_FOR_EACH_SCALAR(KTQ_DEFINE_TYPE_NAME)
KTQ_FOR_EACH_GEOMETRY(KTQ_DEFINE_TYPE_NAME)
#undef KTQ_DEFINE_TYPE_NAME

template <>
const std::string& getTypeName<std::string>() {
  // Written by hand, since the macro would give the spelling with its namespace.
  static const std::string name = "string";
  return name;
}

// Takes true, false, or an integer that fits 32 bits, where nonzero means true. Anything else
// returns false and leaves out unchanged, as in the other scalar conversions.
bool getFromJValue(const rapidjson::Value& value, Bool& out) {
  if (value.IsBool()) {
    out = value.GetBool();
    return true;
  }
  if (value.IsInt()) {
    out = value.GetInt() != 0;
    return true;
  }
  return false;
}

namespace {

template <typename T>
bool getSigned(const rapidjson::Value& value, T& out) {
  // Numbers stored as floating point are refused here, even 3.0, and so are integers above the
  // signed 64-bit range. Size is not checked against T: 300 read into an int8_t keeps its low byte
  // and becomes 44.
  if (!value.IsInt64()) {
    return false;
  }
  // The low bits, in two's complement.
  out = static_cast<T>(static_cast<uint64_t>(value.GetInt64()));
  return true;
}

template <typename T>
bool getUnsigned(const rapidjson::Value& value, T& out) {
  // Negative numbers fail this test, so -1 is refused instead of wrapping. Too large ones are
  // reduced modulo the width of T: 300 becomes 44 in a uint8_t.
  if (!value.IsUint64()) {
    return false;
  }
  out = static_cast<T>(value.GetUint64());
  return true;
}

}  // namespace

// One plain overload per type lets getJVector(), getJMap() and the constructors select the
// conversion from the element type. char is treated as a signed number, not as text.
bool getFromJValue(const rapidjson::Value& value, char& out) { return getSigned(value, out); }
bool getFromJValue(const rapidjson::Value& value, int64_t& out) { return getSigned(value, out); }
bool getFromJValue(const rapidjson::Value& value, int32_t& out) { return getSigned(value, out); }
bool getFromJValue(const rapidjson::Value& value, int16_t& out) { return getSigned(value, out); }
bool getFromJValue(const rapidjson::Value& value, int8_t& out) { return getSigned(value, out); }
bool getFromJValue(const rapidjson::Value& value, uint64_t& out) { return getUnsigned(value, out); }
bool getFromJValue(const rapidjson::Value& value, uint32_t& out) { return getUnsigned(value, out); }
bool getFromJValue(const rapidjson::Value& value, uint16_t& out) { return getUnsigned(value, out); }
bool getFromJValue(const rapidjson::Value& value, uint8_t& out) { return getUnsigned(value, out); }

bool getFromJValue(const rapidjson::Value& value, double& out) {
  if (value.IsDouble()) {
    out = value.GetDouble();
    return true;
  }
  // RapidJSON keeps whole numbers as integers, so "default": 5 arrives here and not in the branch
  // above. Beyond 2^53 the conversion rounds.
  if (value.IsInt64()) {
    out = static_cast<double>(value.GetInt64());
    return true;
  }
  return false;
}

bool getFromJValue(const rapidjson::Value& value, float& out) {
  if (value.IsDouble()) {
    const double d = value.GetDouble();
    // Rounded to the nearest float: from half an ulp past the largest float
    // on, the infinity of its sign (a plain cast would be undefined there).
    const double overflow = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
    // The limit is 2^128 - 2^104 + 2^103, halfway between the largest float and 2^128; the tie
    // itself goes to infinity. NaN fails the comparison and passes through the cast as NaN.
    if (std::fabs(d) >= overflow) {
      out = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      return true;
    }
    out = static_cast<float>(d);
    return true;
  }
  // The whole 64-bit range lies within that of float, so no overflow test is needed; above 2^24
  // digits may be rounded away.
  if (value.IsInt64()) {
    out = static_cast<float>(value.GetInt64());
    return true;
  }
  return false;
}

namespace {

// One coordinate of a point from a JSON number (see getFromJValue of points).
template <typename T>
bool getCoordinate(const rapidjson::Value& value, T& out) {
  // Slightly below the largest float, so a double within these bounds can be cast to float without
  // overflow.
  constexpr double kFloatBound = 3.4028234e38;
  if (value.IsDouble()) {
    const double d = value.GetDouble();
    // NaN fails both comparisons and therefore counts as outside, which each branch below has to
    // allow for.
    const bool inside = d >= -kFloatBound && d <= kFloatBound;
    if constexpr (std::is_same_v<T, double>) {
      // Even a double coordinate is rounded to float precision: 0.1 is stored as about
      // 0.100000001490116. Values outside the bounds are kept as they are.
      out = inside ? static_cast<double>(static_cast<float>(d)) : d;
    } else if constexpr (std::is_same_v<T, float>) {
      float f = 0;
      if (inside) {
        f = static_cast<float>(d);
      } else if (!getFromJValue(value, f)) {  // rounds, overflowing to an infinity
        return false;
      }
      out = f;
    } else {
      // Converting NaN or an out-of-range number to an integer is undefined in C++, so NaN becomes
      // 0 and large magnitudes are clamped to the 32-bit limits before the cast is reached.
      if (std::isnan(d)) {
        out = 0;
      } else if (!inside) {
        out = d < 0 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
      } else {
        const float f = static_cast<float>(d);
        // This literal is rounded to 2147483648.0f. The next float below it is 2147483520, which
        // fits, so whatever passes both tests can be cast.
        if (f >= 2147483647.0f) {
          out = std::numeric_limits<int32_t>::max();
        } else if (f <= -2147483648.0f) {
          out = std::numeric_limits<int32_t>::min();
        } else {
          out = static_cast<int32_t>(f);  // truncates toward zero
        }
      }
    }
    return true;
  }
  // Whole numbers must fit 32 bits here, also for floating-point coordinates: 3000000000 is
  // refused while 3000000000.0 is taken by the branch above.
  if (value.IsInt()) {
    out = static_cast<T>(value.GetInt());
    return true;
  }
  return false;
}

}  // namespace

template <typename T, size_t N>
bool getFromJValue(const rapidjson::Value& value, PointND<T, N>& out) {
  // A value of the wrong shape counts as converted and leaves out as the caller set it up. In
  // getJVector() such an element therefore keeps its place instead of being dropped.
  if (!value.IsArray() || value.Size() != N) {
    return true;
  }
  for (size_t i = 0; i < N; ++i) {
    // A coordinate that is not a suitable number fails the whole point, though earlier coordinates
    // have already been stored. Callers must not use out after a false result.
    if (!getCoordinate(value[static_cast<rapidjson::SizeType>(i)], out.dim[i])) {
      return false;
    }
  }
  return true;
}

template <typename T, size_t N>
bool getFromJValue(const rapidjson::Value& value, MatrixND<T, N>& out) {
  if (!value.IsArray() || value.Size() != N) {
    return true;
  }
  for (size_t i = 0; i < N; ++i) {
    // Each row is converted as a point, so a row of the wrong length leaves that row unchanged and
    // the matrix still succeeds.
    if (!getFromJValue(value[static_cast<rapidjson::SizeType>(i)], out.dim[i])) {
      return false;
    }
  }
  return true;
}

rapidjson::Value toJValue(Bool v) { return rapidjson::Value(static_cast<bool>(v)); }
// The detour through signed char gives the same number whether char is signed or not on the
// platform: byte 0xFF becomes -1. This matches the signed reading in getFromJValue().
rapidjson::Value toJValue(char v) { return rapidjson::Value(static_cast<int32_t>(static_cast<signed char>(v))); }
rapidjson::Value toJValue(double v) { return rapidjson::Value(v); }
rapidjson::Value toJValue(float v) { return rapidjson::Value(static_cast<double>(v)); }
rapidjson::Value toJValue(int64_t v) { return rapidjson::Value(v); }
rapidjson::Value toJValue(uint64_t v) { return rapidjson::Value(v); }
rapidjson::Value toJValue(int32_t v) { return rapidjson::Value(v); }
rapidjson::Value toJValue(uint32_t v) { return rapidjson::Value(v); }
// RapidJSON has no constructors for 8-bit and 16-bit integers, so these are widened to the 32-bit
// type of the same signedness.
rapidjson::Value toJValue(int16_t v) { return rapidjson::Value(static_cast<int32_t>(v)); }
rapidjson::Value toJValue(uint16_t v) { return rapidjson::Value(static_cast<uint32_t>(v)); }
rapidjson::Value toJValue(int8_t v) { return rapidjson::Value(static_cast<int32_t>(v)); }
rapidjson::Value toJValue(uint8_t v) { return rapidjson::Value(static_cast<uint32_t>(v)); }

// The result tells whether the member exists and is an array, not whether its elements were
// usable. Elements that do not convert are dropped and later ones move up: [1, "x", 3] read as
// integers gives {1, 3}. The container must be a JSON object.
template <typename T>
bool getJVector(std::vector<T>& values, const rapidjson::Value& container, const char* name) {
  values.clear();
  auto member = container.FindMember(name);
  if (member == container.MemberEnd() || !member->value.IsArray()) {
    return false;
  }
  values.reserve(member->value.Size());
  for (const auto& element : member->value.GetArray()) {
    T value{};
    if (getFromJValue(element, value)) {
      values.push_back(value);
    }
  }
  return true;
}

// Works like getJVector() for an object member. Entries that do not convert are skipped, and a
// repeated key keeps its last usable value. The output is cleared first, so callers that ignore
// the result get an empty map when the member is missing.
template <typename T>
bool getJMap(std::map<std::string, T>& values, const rapidjson::Value& container, const char* name) {
  values.clear();
  auto member = container.FindMember(name);
  if (member == container.MemberEnd() || !member->value.IsObject()) {
    return false;
  }
  for (const auto& entry : member->value.GetObject()) {
    T value{};
    if (getFromJValue(entry.value, value)) {
      values[entry.name.GetString()] = value;  // the key up to its first zero byte
    }
  }
  return true;
}

template <typename T>
void serializeVector(const std::vector<T>& values, JsonWrapper& rj, const char* name) {
  // Nothing is added for an empty vector, so in the JSON an empty vector and an absent one look
  // the same.
  if (values.empty()) {
    return;
  }
  rapidjson::Value array(rapidjson::kArrayType);
  array.Reserve(static_cast<rapidjson::SizeType>(values.size()), rj.alloc);
  for (const T& value : values) {
    array.PushBack(toJValue(value, rj.alloc), rj.alloc);
  }
  rj.addMember(name, array);
}

template <typename T>
void serializeMap(const std::map<std::string, T>& values, JsonWrapper& rj, const char* name) {
  // As with vectors, an empty map adds no member.
  if (values.empty()) {
    return;
  }
  rapidjson::Value object(rapidjson::kObjectType);
  for (const auto& [key, value] : values) {
    object.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), rj.alloc),
                     toJValue(value, rj.alloc), rj.alloc);
  }
  rj.addMember(name, object);
}

void printElement(std::ostream& out, Bool v) { out << static_cast<bool>(v); }
// Printed as a number; streaming the char itself would emit a raw character.
void printElement(std::ostream& out, char v) { out << static_cast<int>(static_cast<signed char>(v)); }
void printElement(std::ostream& out, double v) {
  // Clears the notation first, because the branch below leaves fixed notation set on the stream.
  // Within the range, 1500000000.25 prints as 1500000000.250 rather than in exponent form.
  out.unsetf(std::ios_base::floatfield);
  if (v >= 1420070400.0 && v < 2051222400.0) {
    out << std::fixed << std::setprecision(3);
  }
  out << v;
}
void printElement(std::ostream& out, float v) { out << v; }
void printElement(std::ostream& out, int64_t v) { out << v; }
void printElement(std::ostream& out, uint64_t v) { out << v; }
void printElement(std::ostream& out, int32_t v) { out << v; }
void printElement(std::ostream& out, uint32_t v) { out << v; }
void printElement(std::ostream& out, int16_t v) { out << v; }
void printElement(std::ostream& out, uint16_t v) { out << v; }
// The casts here and for uint8_t are needed because streams treat 8-bit integers as characters.
void printElement(std::ostream& out, int8_t v) { out << static_cast<int>(v); }
void printElement(std::ostream& out, uint8_t v) { out << static_cast<unsigned>(v); }

void printValue(std::ostream& out, uint32_t value, const std::string& label) {
  // The label of the field selects the symbolic form, so a field with another label prints the
  // bare number. Only the low 8 bits choose the name, while the parentheses show the full value.
  if (label == "image_pixel_format") {
    out << helpers::make_printable(toString(static_cast<PixelFormat>(static_cast<uint8_t>(value)))) << " (" << value
        << ")";
  } else {
    out << value;
  }
}

// Follows the same idea for 8-bit fields. The cast to unsigned makes the number appear as digits.
void printValue(std::ostream& out, uint8_t value, const std::string& label) {
  if (label == "audio_sample_format") {
    out << helpers::make_printable(toString(static_cast<AudioSampleFormat>(value))) << " ("
        << static_cast<unsigned>(value) << ")";
  } else if (label == "audio_format") {
    out << helpers::make_printable(toString(static_cast<AudioFormat>(value))) << " (" << static_cast<unsigned>(value)
        << ")";
  } else {
    out << static_cast<unsigned>(value);
  }
}

template <typename T>
size_t getCountPerLine(const T& firstValue) {
  std::ostringstream text;
  // Single-byte types count as one character wide, which gives 96 / 2 = 48 values per line
  // regardless of how many digits printElement() later writes.
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
    text << static_cast<char>(firstValue);  // one raw character
  } else {
    printElement(text, firstValue);
  }
  const size_t n = text.str().size();
  // Each value is taken to be as wide as the first, plus one separating space: a first value of
  // 1000 gives 96 / 5 = 19 per line. The maximum keeps the count at 1 for wide elements, as
  // callers use it as a divisor.
  return std::max<size_t>(1, 96 / (n + 1));
}

// Compares with a relative tolerance of one part in 10000: 10000 equals 10001 but not 10002. Zero
// matches only zero, however small the other number is, and NaN matches nothing, itself included.
bool isSameElement(const double& a, const double& b) {
  return std::fabs(a - b) <= std::max(std::fabs(a), std::fabs(b)) / 10000.0;
}

bool isSameElement(const float& a, const float& b) {
  return isSameElement(static_cast<double>(a), static_cast<double>(b));
}

namespace {

// The separator before value i of n, k values per line.
void valueSeparator(std::ostream& out, size_t i, size_t n, size_t k, const std::string& lineStart) {
  // If everything fits on one line there are no breaks. Otherwise index 0 also breaks, so the
  // values begin below the label. k must not be 0.
  if (n > k && i % k == 0) {
    out << "\n" << lineStart << "    ";
  } else {
    out << ' ';
  }
}

// Used for fields in the fixed part, where the offset counts bytes; printIndex() serves the
// variable-size fields, where it is an index.
void printOffset(std::ostream& out, size_t offset) {
  if (offset == DataLayout::kNotFound) {
    out << "<unavailable>";
  } else {
    out << offset;
  }
}

void printIndex(std::ostream& out, size_t offset) {
  if (offset == DataLayout::kNotFound) {
    out << "<unavailable>";
  } else {
    out << "index: " << offset;
  }
}

// Copies the bytes because keys of arbitrary length can leave a length word unaligned.
uint32_t readU32(const int8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

void writeU32(int8_t* p, uint32_t value) { std::memcpy(p, &value, sizeof(value)); }

}  // namespace

// ---------- DataPieceValue ----------

template <typename T>
DataPieceValue<T>::DataPieceValue(const MakerBundle& bundle)
    : DataPiece(bundle.label, DataPieceType::Value, sizeof(T)) {
  // The default is held through a pointer, so having no default stays distinct from a default of
  // zero. One that does not convert is treated as absent.
  auto found = bundle.pieceJson.FindMember("default");
  if (found != bundle.pieceJson.MemberEnd()) {
    T value{};
    if (getFromJValue(found->value, value)) {
      defaultValue_ = std::make_unique<T>(value);
    }
  }
  getJMap(properties_, bundle.pieceJson, "properties");
}

// Always sets value: to the recorded value, else the default, else a value-initialized T. Only the
// first case returns true.
template <typename T>
bool DataPieceValue<T>::get(T& value) const {
  if (readFixed(&value, sizeof(T))) {
    return true;
  }
  value = defaultValue_ ? *defaultValue_ : T{};
  return false;
}

template <typename T>
bool DataPieceValue<T>::isAvailable() const {
  // Performs the actual read into a scratch variable, so this answer and that of get() cannot
  // disagree.
  T value;
  return readFixed(&value, sizeof(T));
}

template <typename T>
void DataPieceValue<T>::print(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << " (" << getElementTypeName() << ") @ ";
  printOffset(out, offset_);
  out << '+' << fixedSize_;
  if (required_) {
    out << " required";
  }
  T value{};
  // Reads directly instead of calling get(), so a default is not shown as if it had been recorded.
  if (readFixed(&value, sizeof(T))) {
    out << " Value: ";
    printValue(out, value, label_);
    out << "\n";
  } else if (kValueLineEndsWhenUnavailable<T>) {
    out << "\n";
  }
  for (const auto& [name, property] : properties_) {
    out << helpers::make_printable(indent) << "  " << helpers::make_printable(name) << ": ";
    printElement(out, property);
    out << "\n";
  }
}

template <typename T>
void DataPieceValue<T>::printCompact(std::ostream& out, const std::string& indent) const {
  out << helpers::make_printable(indent) << helpers::make_printable(label_) << ": ";
  // Here get() is used, so a default may be printed. The asterisk marks a field that has no offset
  // in the layout.
  printValue(out, get(), label_);
  out << (offset_ == DataLayout::kNotFound ? " *\n" : "\n");
}

template <typename T>
void DataPieceValue<T>::serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) {
  T value{};
  // Bypasses get() for the same reason as print(): "value" is to hold recorded data, and the
  // default has a member of its own.
  if (profile.writeValue && readFixed(&value, sizeof(T))) {
    rj.addMember("value", value);
  }
  DataPiece::serialize(rj, profile);
  if (profile.writeDefault && defaultValue_) {
    rj.addMember("default", *defaultValue_);
  }
  if (profile.writeProperties) {
    serializeMap(properties_, rj, "properties");
  }
}

template <typename T>
std::unique_ptr<DataPiece> DataPieceValue<T>::clone() const {
  auto other = std::make_unique<DataPieceValue<T>>(label_);
  copyBaseDefinition(*other);
  other->properties_ = properties_;
  if (defaultValue_) {
    // The default is owned through a unique pointer, so the clone needs its own copy.
    other->defaultValue_ = std::make_unique<T>(*defaultValue_);
  }
  return other;
}

template <typename T>
bool DataPieceValue<T>::isSame(const DataPiece* other) const {
  if (!DataPiece::isSame(other)) {
    return false;
  }
  const auto* that = static_cast<const DataPieceValue<T>*>(other);
  // Either both pieces have a default or neither does; only then are the two compared, with the
  // tolerance of isSameElement() for floating-point types.
  if ((defaultValue_ == nullptr) != (that->defaultValue_ == nullptr) ||
      (defaultValue_ && !isSameElement(*defaultValue_, *that->defaultValue_))) {
    return false;
  }
  return isSameMap(properties_, that->properties_);
}

// ---------- DataPieceArray ----------

template <typename T>
DataPieceArray<T>::DataPieceArray(const MakerBundle& bundle)
    : DataPiece(bundle.label, DataPieceType::Array, bundle.arraySize * sizeof(T)), count_(bundle.arraySize) {
  // The number of defaults is not tied to the array size, so get() may return a vector whose
  // length differs from count_ when it falls back.
  getJVector(defaultValues_, bundle.pieceJson, "default");
  getJMap(properties_, bundle.pieceJson, "properties");
}

template <typename T>
bool DataPieceArray<T>::isAvailable() const {
  const std::vector<int8_t>& fixed = layout_.getReadingLayout().getFixedData();
  // The order of the tests matters: once offset_ is known not to exceed the size, the subtraction
  // below cannot wrap. With 32 bytes of data, offset 16 and 3 doubles, 24 exceeds the remaining 16
  // and the array is unavailable.
  return offset_ != DataLayout::kNotFound && !fixed.empty() && offset_ <= fixed.size() &&
         fixedSize_ <= fixed.size() - offset_;
}

template <typename T>
bool DataPieceArray<T>::get(std::vector<T>& values) const {
  if (isAvailable()) {
    values.resize(count_);
    // An array of zero elements has no bytes to copy, and the vector's data pointer may then be
    // null.
    if (fixedSize_ > 0) {
      std::memcpy(static_cast<void*>(values.data()), layout_.getReadingLayout().getFixedData().data() + offset_, fixedSize_);
    }
    return true;
  }
  values = defaultValues_;
  return false;
}

template <typename T>
void DataPieceArray<T>::print(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << " (" << getElementTypeName() << "[" << count_ << "]) @ ";
  printOffset(out, offset_);
  out << '+' << fixedSize_;
  if (required_) {
    out << " required";
  }
  out << "\n";
  std::vector<T> values;
  const std::string printableIndent = helpers::make_printable(indent);
  // Only values from the record are listed; when get() fails, the defaults it supplied are
  // ignored.
  if (get(values)) {
    out << printableIndent << "  Values:";
    // The first element sets the line width, so an empty array needs its own value to avoid
    // indexing it.
    const size_t k = values.empty() ? 1 : getCountPerLine(values[0]);
    for (size_t i = 0; i < values.size(); ++i) {
      valueSeparator(out, i, values.size(), k, printableIndent);
      printElement(out, values[i]);
    }
    out << "\n";
  }
  for (const auto& [name, property] : properties_) {
    out << printableIndent << "  " << helpers::make_printable(name) << ": ";
    printElement(out, property);
    out << "\n";
  }
}

template <typename T>
void DataPieceArray<T>::printCompact(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << ": ";
  std::vector<T> values;
  // Unlike print(), this lists the defaults too, and an asterisk after them shows that they were
  // not read.
  const bool read = get(values);
  const size_t k = values.empty() ? 1 : getCountPerLine(values[0]);
  for (size_t i = 0; i < values.size(); ++i) {
    valueSeparator(out, i, values.size(), k, indent);
    printElement(out, values[i]);
  }
  if (!read) {
    out << " *\n";
  }
  out << "\n";
}

template <typename T>
void DataPieceArray<T>::serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) {
  std::vector<T> values;
  if (profile.writeValue && get(values)) {
    serializeVector(values, rj, "value");
  }
  DataPiece::serialize(rj, profile);
  // The element count describes the layout, so it is written along with the index and not with the
  // value.
  if (profile.writeIndex) {
    rj.addMember("size", static_cast<uint32_t>(count_));
  }
  if (profile.writeDefault) {
    serializeVector(defaultValues_, rj, "default");
  }
  if (profile.writeProperties) {
    serializeMap(properties_, rj, "properties");
  }
}

template <typename T>
std::unique_ptr<DataPiece> DataPieceArray<T>::clone() const {
  // The element count goes through the constructor.
  auto other = std::make_unique<DataPieceArray<T>>(label_, count_);
  copyBaseDefinition(*other);
  other->properties_ = properties_;
  other->defaultValues_ = defaultValues_;
  return other;
}

template <typename T>
bool DataPieceArray<T>::isSame(const DataPiece* other) const {
  if (!DataPiece::isSame(other)) {
    return false;
  }
  const auto* that = static_cast<const DataPieceArray<T>*>(other);
  return isSameVector(defaultValues_, that->defaultValues_) && isSameMap(properties_, that->properties_);
}

// ---------- DataPieceVector ----------

template <typename T>
DataPieceVector<T>::DataPieceVector(const MakerBundle& bundle)
    : DataPiece(bundle.label, DataPieceType::Vector, DataLayout::kVariableSize) {
  getJVector(defaultValues_, bundle.pieceJson, "default");
}

// Reports that bytes were located; get() additionally needs at least one whole element.
template <typename T>
bool DataPieceVector<T>::isAvailable() const {
  const int8_t* data = nullptr;
  size_t size = 0;
  return locateVarData(data, size);
}

template <typename T>
bool DataPieceVector<T>::get(std::vector<T>& values) const {
  const int8_t* data = nullptr;
  size_t size = 0;
  if (locateVarData(data, size) && size >= sizeof(T)) {
    // No count is stored, so it follows from the size: 10 bytes of int32_t give 2 elements and the
    // last 2 bytes are ignored. Because no bytes means no elements, an empty vector cannot be told
    // from a missing one and yields the default.
    const size_t count = size / sizeof(T);
    values.resize(count);
    std::memcpy(static_cast<void*>(values.data()), data, count * sizeof(T));
    return true;
  }
  values = defaultValues_;
  return false;
}

template <typename T>
size_t DataPieceVector<T>::collectVariableData(int8_t* data, size_t bufferSize) {
  // Writes the elements as raw memory without a header. The buffer should hold getVariableSize()
  // bytes; a shorter one receives just the leading part.
  const size_t n = std::min(getVariableSize(), bufferSize);
  if (n > 0) {
    std::memcpy(data, stagedValues_.data(), n);
  }
  return n;
}

template <typename T>
void DataPieceVector<T>::print(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << " (vector<" << getElementTypeName() << ">) @ ";
  printIndex(out, offset_);
  if (required_) {
    out << " required";
  }
  std::vector<T> values;
  const bool read = get(values);
  out << ", count: " << values.size() << "\n";
  if (!values.empty()) {
    const size_t k = getCountPerLine(values[0]);
    out << indent << (read ? "  Values:" : "  Values (default):");
    for (size_t i = 0; i < values.size(); ++i) {
      valueSeparator(out, i, values.size(), k, indent);
      printElement(out, values[i]);
    }
    out << "\n";
  }
}

template <typename T>
void DataPieceVector<T>::printCompact(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << ": ";
  std::vector<T> values;
  get(values);
  if (!values.empty()) {
    const size_t k = getCountPerLine(values[0]);
    // Limits the listing to 400 elements, while the line layout and the remainder are computed
    // from the full size.
    const size_t shown = std::min<size_t>(values.size(), 400);
    for (size_t i = 0; i < shown; ++i) {
      valueSeparator(out, i, values.size(), k, indent);
      printElement(out, values[i]);
    }
    if (values.size() > 400) {
      out << "\n" << indent << "    ...and " << values.size() - 400 << " more values.";
    }
  }
  if (offset_ == DataLayout::kNotFound) {
    out << "<unavailable>";
  }
  out << "\n";
}

template <typename T>
void DataPieceVector<T>::serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) {
  std::vector<T> values;
  // serializeVector() leaves out empty vectors, so no extra test is needed here.
  if (profile.writeValue && get(values)) {
    serializeVector(values, rj, "value");
  }
  DataPiece::serialize(rj, profile);
  if (profile.writeDefault) {
    serializeVector(defaultValues_, rj, "default");
  }
}

// Staged values are not copied, only the definition and the defaults.
template <typename T>
std::unique_ptr<DataPiece> DataPieceVector<T>::clone() const {
  auto other = std::make_unique<DataPieceVector<T>>(label_);
  copyBaseDefinition(*other);
  other->defaultValues_ = defaultValues_;
  return other;
}

template <typename T>
bool DataPieceVector<T>::isSame(const DataPiece* other) const {
  // The cast relies on the base comparison having accepted the other piece first.
  return DataPiece::isSame(other) &&
         isSameVector(defaultValues_, static_cast<const DataPieceVector<T>*>(other)->defaultValues_);
}

// ---------- DataPieceStringMap ----------

template <typename T>
DataPieceStringMap<T>::DataPieceStringMap(const MakerBundle& bundle)
    : DataPiece(bundle.label, DataPieceType::StringMap, DataLayout::kVariableSize) {
  getJMap(defaultValues_, bundle.pieceJson, "default");
}

template <typename T>
bool DataPieceStringMap<T>::isAvailable() const {
  const int8_t* data = nullptr;
  size_t size = 0;
  return locateVarData(data, size);
}

// Layout: entries back to back, each a 32-bit key length, the key and the raw bytes of T. With
// int32_t, {"ab": 7} takes 4 + 2 + 4 = 10 bytes. The loop must end exactly at the size, and a
// repeated key keeps its last value.
template <typename T>
bool DataPieceStringMap<T>::get(std::map<std::string, T>& values) const {
  values.clear();
  const int8_t* data = nullptr;
  size_t size = 0;
  if (locateVarData(data, size) && size > 0) {
    size_t p = 0;
    bool ok = true;
    while (p < size) {
      if (p + 4 > size) {
        ok = false;
        break;
      }
      const size_t keyLength = readU32(data + p);
      // Both the key and the value behind it must lie within the data before either is copied.
      if (p + 4 + keyLength > size || p + 4 + keyLength + sizeof(T) > size) {
        ok = false;
        break;
      }
      T value;
      // Copied bytewise, since a key of arbitrary length can leave the value unaligned.
      std::memcpy(static_cast<void*>(&value), data + p + 4 + keyLength, sizeof(T));
      values[std::string(reinterpret_cast<const char*>(data + p + 4), keyLength)] = value;
      p += 4 + keyLength + sizeof(T);
    }
    if (ok) {
      return true;
    }
  }
  // Also discards entries decoded before the malformed one, so callers never get a mix of read and
  // default values.
  values = defaultValues_;
  return false;
}

// Must add up to what collectVariableData() writes; an entry here has one length word, since the
// size of T is known to the reader.
template <typename T>
size_t DataPieceStringMap<T>::getVariableSize() const {
  size_t size = 0;
  for (const auto& entry : stagedValues_) {
    size += 4 + entry.first.size() + sizeof(T);
  }
  return size;
}

template <typename T>
size_t DataPieceStringMap<T>::collectVariableData(int8_t* data, size_t bufferSize) {
  size_t w = 0;
  for (const auto& [key, value] : stagedValues_) {
    if (w + 4 + key.size() > bufferSize) {
      break;
    }
    writeU32(data + w, static_cast<uint32_t>(key.size()));
    if (!key.empty()) {
      std::memcpy(data + w + 4, key.data(), key.size());
    }
    if (w + 4 + key.size() + sizeof(T) > bufferSize) {
      // The key is already in the buffer when its value does not fit, and the returned size
      // includes it. get() finds the value missing and rejects the data.
      return w + 4 + key.size();
    }
    std::memcpy(data + w + 4 + key.size(), &value, sizeof(T));
    w += 4 + key.size() + sizeof(T);
  }
  return w;
}

template <typename T>
void DataPieceStringMap<T>::print(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << " (stringMap<" << getElementTypeName() << ">) @ ";
  printIndex(out, offset_);
  if (required_) {
    out << " required";
  }
  std::map<std::string, T> values;
  const bool read = get(values);
  out << ", count: " << values.size() << "\n";
  if (!values.empty()) {
    out << indent << (read ? "  Values:" : "  Values (default):") << "\n";
    for (const auto& [key, value] : values) {
      out << indent << "    \"" << key << "\": ";
      // printValue() receives the label of the map, not the key, so the symbolic names depend on
      // the field as a whole.
      printValue(out, value, label_);
      out << "\n";
    }
  }
}

template <typename T>
void DataPieceStringMap<T>::printCompact(std::ostream& out, const std::string& indent) const {
  out << indent << label_;
  std::map<std::string, T> values;
  // The header line states whether the entries are defaults, so the entries themselves carry no
  // mark.
  const bool read = get(values);
  out << ", " << values.size() << (read ? "" : " default") << " values:\n";
  for (const auto& [key, value] : values) {
    out << indent << "    \"" << key << "\": ";
    printValue(out, value, label_);
    out << "\n";
  }
}

template <typename T>
void DataPieceStringMap<T>::serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) {
  std::map<std::string, T> values;
  // Defaults returned by a failed get() are kept out of "value"; serializeMap() skips empty maps.
  if (profile.writeValue && get(values)) {
    serializeMap(values, rj, "value");
  }
  DataPiece::serialize(rj, profile);
  if (profile.writeDefault) {
    serializeMap(defaultValues_, rj, "default");
  }
}

template <typename T>
std::unique_ptr<DataPiece> DataPieceStringMap<T>::clone() const {
  auto other = std::make_unique<DataPieceStringMap<T>>(label_);
  copyBaseDefinition(*other);
  other->defaultValues_ = defaultValues_;
  return other;
}

template <typename T>
bool DataPieceStringMap<T>::isSame(const DataPiece* other) const {
  return DataPiece::isSame(other) &&
         isSameMap(defaultValues_, static_cast<const DataPieceStringMap<T>*>(other)->defaultValues_);
}

#define KTQ_INSTANTIATE_SCALAR_PIECES(T)                                                            \
  template class DataPieceValue<T>;                                                                 \
  template class DataPieceArray<T>;                                                                 \
  template class DataPieceVector<T>;                                                                \
  template class DataPieceStringMap<T>;                                                             \
  template bool getJVector<T>(std::vector<T>&, const rapidjson::Value&, const char*);               \
  template bool getJMap<T>(std::map<std::string, T>&, const rapidjson::Value&, const char*);        \
  template void serializeVector<T>(const std::vector<T>&, JsonWrapper&, const char*);               \
  template void serializeMap<T>(const std::map<std::string, T>&, JsonWrapper&, const char*);        \
  template size_t getCountPerLine<T>(const T&);
// The template members are defined in this source file, so a type missing from both lists fails at
// link time when used elsewhere. Points and matrices additionally need getFromJValue()
// instantiated below, because theirs is a template while the scalars have ordinary overloads.
KTQ_FOR_EACH_SCALAR(KTQ_INSTANTIATE_SCALAR_PIECES)
KTQ_FOR_EACH_GEOMETRY(KTQ_INSTANTIATE_SCALAR_PIECES)

#define KTQ_INSTANTIATE_GEOMETRY(T) template bool getFromJValue(const rapidjson::Value&, T&);
KTQ_FOR_EACH_GEOMETRY(KTQ_INSTANTIATE_GEOMETRY)
#undef KTQ_INSTANTIATE_GEOMETRY
#undef KTQ_INSTANTIATE_SCALAR_PIECES

}  // namespace ktq
