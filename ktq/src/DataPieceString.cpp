/*
 * Reads, stages, prints and serializes record fields made of text: a single string, a list of
 * strings, or a map from string to string. The stored bytes are found through locateVarData();
 * get() decodes them and, when they are absent or malformed, hands out the default taken from the
 * JSON definition and returns false. In the other direction, getVariableSize() and
 * collectVariableData() turn the staged values into the byte layout that get() expects, so a
 * change to the layout has to be made in all of them together. Printing and JSON output build on
 * get().
 */
#include <algorithm>
#include <ostream>

#include "ktq/DataPieces.h"
#include "ktq/helpers/Strings.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "DataLayout");

namespace ktq {

namespace {

// Copies the bytes because a length word can follow a string of arbitrary length and so sit at an
// unaligned address. The value is taken in the byte order of the host.
uint32_t readU32(const int8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

void writeU32(int8_t* p, uint32_t value) { std::memcpy(p, &value, sizeof(value)); }

// Short strings whole; from 80 bytes on, the first 64 and the last 16 bytes.
std::string compactString(const std::string& text) {
  // The limit is 64 + 16, so the two excerpts never overlap. It counts raw bytes, before
  // make_printable() can lengthen the text.
  if (text.size() < 80) {
    return helpers::make_printable(text);
  }
  // For 100 bytes this shows bytes 0 to 63 and 84 to 99 and drops the 20 between them.
  return helpers::make_printable(text.substr(0, 64)) + "  ***truncated***  " +
         helpers::make_printable(text.substr(text.size() - 16));
}

// Strings of a vector: on lines of 5 from 6 strings on, else one line.
void stringSeparator(std::ostream& out, size_t i, size_t count, const std::string& indent) {
  // Index 0 also satisfies the modulo test, so a long list starts on a fresh line below its label.
  // With 7 strings the breaks come before strings 0 and 5.
  if (count >= 6 && i % 5 == 0) {
    out << "\n" << indent << "    ";
  } else {
    out << ' ';
  }
}

void printIndexPosition(std::ostream& out, size_t offset) {
  if (offset == DataLayout::kNotFound) {
    out << "<unavailable>";
  } else {
    out << "index: " << offset;
  }
}

void addStringArray(JsonWrapper& rj, const char* name, const std::vector<std::string>& values) {
  rapidjson::Value array(rapidjson::kArrayType);
  array.Reserve(static_cast<rapidjson::SizeType>(values.size()), rj.alloc);
  for (const std::string& value : values) {
    // Passing the allocator makes RapidJSON copy the characters, so the JSON tree does not depend
    // on the lifetime of values. The explicit length keeps embedded zero bytes.
    array.PushBack(rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), rj.alloc), rj.alloc);
  }
  rj.addMember(name, array);
}

void addStringObject(JsonWrapper& rj, const char* name, const std::map<std::string, std::string>& values) {
  rapidjson::Value object(rapidjson::kObjectType);
  // The map is iterated in key order, so the members of the JSON object come out sorted by key.
  for (const auto& [key, value] : values) {
    object.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), rj.alloc),
                     rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), rj.alloc),
                     rj.alloc);
  }
  rj.addMember(name, object);
}

}  // namespace

// ---------- DataPieceString ----------

DataPieceString::DataPieceString(const MakerBundle& bundle)
    : DataPiece(bundle.label, DataPieceType::String, DataLayout::kVariableSize) {
  // A default that is not a JSON string is ignored rather than converted.
  auto found = bundle.pieceJson.FindMember("default");
  if (found != bundle.pieceJson.MemberEnd() && found->value.IsString()) {
    defaultValue_.assign(found->value.GetString(), found->value.GetStringLength());
  }
}

// A string written empty is stored as no bytes: in a record whose only
// variable data it is, the variable data is empty and the string is there.
bool DataPieceString::isAvailable() const {
  const int8_t* data = nullptr;
  size_t size = 0;
  return locateVarData(data, size, true);
}

// Fills value in both cases; the result tells whether it came from the record (true) or is the
// default (false).
bool DataPieceString::get(std::string& value) const {
  const int8_t* data = nullptr;
  size_t size = 0;
  if (locateVarData(data, size, true)) {
    // With no bytes to copy, the data pointer is not used at all, and the value becomes the empty
    // string.
    value.assign(size == 0 ? "" : reinterpret_cast<const char*>(data), size);
    return true;
  }
  // A caller may pass the default itself as the destination, in which case it already holds the
  // right content.
  if (&value != &defaultValue_) {
    value = defaultValue_;
  }
  return false;
}

// The bytes are stored bare, without a length in front, so the reader depends on the size reported
// by locateVarData(). A short buffer cuts the text: 10 staged bytes into a buffer of 6 write 6 and
// return 6.
size_t DataPieceString::collectVariableData(int8_t* data, size_t bufferSize) {
  const size_t n = std::min(stagedValue_.size(), bufferSize);
  if (n > 0) {
    std::memcpy(data, stagedValue_.data(), n);
  }
  return n;
}

void DataPieceString::print(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << " (string) @ ";
  if (offset_ == DataLayout::kNotFound) {
    out << "<unavailable>";
  } else {
    out << "index " << offset_;
  }
  if (required_) {
    out << " required";
  }
  std::string value;
  // get() has to run before the line is written, since its result selects the "(default value)"
  // suffix.
  const bool read = get(value);
  out << " = \"" << helpers::make_printable(value) << (read ? "\"" : "\" (default value)") << "\n";
}

void DataPieceString::printCompact(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << ": \"" << compactString(get()) << "\"";
  if (offset_ == DataLayout::kNotFound) {
    out << "<unavailable>";
  }
  out << "\n";
}

// The base members are added first here, whereas the vector and the map add their value ahead of
// them. An empty string that was read is still written as "value"; an empty default is left out.
void DataPieceString::serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) {
  DataPiece::serialize(rj, profile);
  std::string value;
  if (profile.writeValue && get(value)) {
    rj.addMember("value", value);
  }
  if (profile.writeDefault && !defaultValue_.empty()) {
    rj.addMember("default", defaultValue_);
  }
}

// Copies the definition and the default; the staged value is not carried over here.
std::unique_ptr<DataPiece> DataPieceString::clone() const {
  auto other = std::make_unique<DataPieceString>(label_);
  copyBaseDefinition(*other);
  other->defaultValue_ = defaultValue_;
  return other;
}

bool DataPieceString::isSame(const DataPiece* other) const {
  // The base comparison must come first: the cast is valid only for a piece of this same class,
  // and && keeps it from running once the base has refused.
  return DataPiece::isSame(other) && defaultValue_ == static_cast<const DataPieceString*>(other)->defaultValue_;
}

// ---------- DataPieceVector<std::string> ----------

DataPieceVector<std::string>::DataPieceVector(const MakerBundle& bundle)
    : DataPiece(bundle.label, DataPieceType::Vector, DataLayout::kVariableSize) {
  auto found = bundle.pieceJson.FindMember("default");
  if (found != bundle.pieceJson.MemberEnd() && found->value.IsArray()) {
    // Elements that are not strings are skipped, so ["a", 1, "b"] gives two defaults.
    for (const auto& element : found->value.GetArray()) {
      if (element.IsString()) {
        defaultValues_.emplace_back(element.GetString(), element.GetStringLength());
      }
    }
  }
}

// Tells only that bytes were located. get() can still return false if their content does not
// decode.
bool DataPieceVector<std::string>::isAvailable() const {
  const int8_t* data = nullptr;
  size_t size = 0;
  return locateVarData(data, size);
}

// Layout: a 32-bit count, then for each string a 32-bit length and its bytes. {"ab", ""} takes 4 +
// (4 + 2) + (4 + 0) = 14 bytes.
bool DataPieceVector<std::string>::get(std::vector<std::string>& values) const {
  const int8_t* data = nullptr;
  size_t size = 0;
  if (locateVarData(data, size) && size >= 4) {
    const uint64_t count = readU32(data);
    // The smallest possible size is the count word plus one length word per string: 3 strings need
    // 16 bytes. The 64-bit type keeps the largest 32-bit count from wrapping, and testing before
    // resize() limits the allocation to what the data could describe.
    const uint64_t needed = 4 * (count + 1);
    if (size < needed) {
      PINDLE_LOG_WARNING(kChannel,
                         "The size of the DataPieceVector<string> piece '{}' must be bogus: {} entries declared, "
                         "which requires {} bytes at least, but we have only {} bytes...",
                         label_, count, needed, size);
    } else {
      values.resize(count);
      size_t position = 4;
      size_t read = 0;
      for (; read < count; ++read) {
        // Leaving the loop early keeps read below count, which is how a length running past the
        // data is recognized afterwards.
        if (position + 4 > size) {
          break;
        }
        const size_t length = readU32(data + position);
        if (position + 4 + length > size) {
          break;
        }
        values[read].assign(reinterpret_cast<const char*>(data + position + 4), length);
        position += 4 + length;
      }
      // Success depends on the number of strings alone; bytes left after the last one are
      // tolerated, unlike in the string map.
      if (read == count) {
        return true;
      }
    }
  }
  // Replaces the whole vector, including strings already decoded before the failure.
  if (&values != &defaultValues_) {
    values = defaultValues_;
  }
  return false;
}

// Must equal what collectVariableData() writes into a large enough buffer. The count word is
// always included, so an empty vector still takes 4 bytes and can be told apart from a missing
// one.
size_t DataPieceVector<std::string>::getVariableSize() const {
  size_t size = 4;
  for (const std::string& value : stagedValues_) {
    size += 4 + value.size();
  }
  return size;
}

// Needs getVariableSize() bytes to store everything. The count of all staged strings goes first,
// so if a shorter buffer stops the loop, get() finds fewer strings than declared and falls back to
// the default.
size_t DataPieceVector<std::string>::collectVariableData(int8_t* data, size_t bufferSize) {
  if (bufferSize < 4) {
    return 0;
  }
  writeU32(data, static_cast<uint32_t>(stagedValues_.size()));
  size_t w = 4;
  for (const std::string& value : stagedValues_) {
    // Strings are written whole or not at all.
    if (w + 4 + value.size() > bufferSize) {
      break;
    }
    writeU32(data + w, static_cast<uint32_t>(value.size()));
    if (!value.empty()) {
      std::memcpy(data + w + 4, value.data(), value.size());
    }
    w += 4 + value.size();
  }
  return w;
}

void DataPieceVector<std::string>::print(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << " (vector<string>) @ ";
  printIndexPosition(out, offset_);
  if (required_) {
    out << " required";
  }
  std::vector<std::string> values;
  const bool read = get(values);
  out << ", count: " << values.size() << "\n";
  if (!values.empty()) {
    out << indent << (read ? "  Values:" : "  Values (default):");
    for (size_t i = 0; i < values.size(); ++i) {
      stringSeparator(out, i, values.size(), indent);
      out << '"' << helpers::make_printable(values[i]) << '"';
    }
    out << "\n";
  }
}

void DataPieceVector<std::string>::printCompact(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << ": ";
  // The result of get() is not needed: defaults are listed like read values.
  std::vector<std::string> values;
  get(values);
  // Caps the output for long lists: 450 strings print 400 and then "...and 50 more values."
  const size_t shown = std::min<size_t>(values.size(), 400);
  for (size_t i = 0; i < shown; ++i) {
    stringSeparator(out, i, values.size(), indent);
    out << '"' << compactString(values[i]) << '"';
  }
  if (values.size() > 400) {
    out << "\n" << indent << "    ...and " << values.size() - 400 << " more values.";
  }
  if (offset_ == DataLayout::kNotFound) {
    out << "<unavailable>";
  }
  out << "\n";
}

void DataPieceVector<std::string>::serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) {
  std::vector<std::string> values;
  // get() runs only if the profile asks for values; an empty vector produces no "value" member,
  // nor does a default.
  if (profile.writeValue && get(values) && !values.empty()) {
    addStringArray(rj, "value", values);
  }
  DataPiece::serialize(rj, profile);
  if (profile.writeDefault && !defaultValues_.empty()) {
    addStringArray(rj, "default", defaultValues_);
  }
}

// Like the single string, the clone gets definition and defaults but no staged strings.
std::unique_ptr<DataPiece> DataPieceVector<std::string>::clone() const {
  auto other = std::make_unique<DataPieceVector<std::string>>(label_);
  copyBaseDefinition(*other);
  other->defaultValues_ = defaultValues_;
  return other;
}

bool DataPieceVector<std::string>::isSame(const DataPiece* other) const {
  return DataPiece::isSame(other) &&
         defaultValues_ == static_cast<const DataPieceVector<std::string>*>(other)->defaultValues_;
}

// ---------- DataPieceStringMap<std::string> ----------

DataPieceStringMap<std::string>::DataPieceStringMap(const MakerBundle& bundle)
    : DataPiece(bundle.label, DataPieceType::StringMap, DataLayout::kVariableSize) {
  auto found = bundle.pieceJson.FindMember("default");
  if (found != bundle.pieceJson.MemberEnd() && found->value.IsObject()) {
    for (const auto& member : found->value.GetObject()) {
      if (member.value.IsString()) {
        // Keys and values are built with their explicit lengths, so embedded zero bytes survive.
        // If a key is repeated, the last string value wins.
        defaultValues_[std::string(member.name.GetString(), member.name.GetStringLength())] =
            std::string(member.value.GetString(), member.value.GetStringLength());
      }
    }
  }
}

bool DataPieceStringMap<std::string>::isAvailable() const {
  const int8_t* data = nullptr;
  size_t size = 0;
  return locateVarData(data, size);
}

// Layout: entries back to back with no count, each a key length, the key, a value length and the
// value. {"a": "xyz"} takes 4 + 1 + 4 + 3 = 12 bytes. Having no bytes counts as having no value
// and gives the default.
bool DataPieceStringMap<std::string>::get(std::map<std::string, std::string>& values) const {
  values.clear();
  const int8_t* data = nullptr;
  size_t size = 0;
  if (locateVarData(data, size) && size > 0) {
    size_t p = 0;
    while (true) {
      if (p + 4 > size) break;
      const size_t keyLength = readU32(data + p);
      // The value length sits behind the key, so room for both must be confirmed before it is
      // read.
      if (p + 4 + keyLength > size || p + 8 + keyLength > size) break;
      const size_t valueLength = readU32(data + p + 4 + keyLength);
      if (p + 8 + keyLength + valueLength > size) break;
      values[std::string(reinterpret_cast<const char*>(data + p + 4), keyLength)] =
          std::string(reinterpret_cast<const char*>(data + p + 8 + keyLength), valueLength);
      p += 8 + keyLength + valueLength;
      // The data is accepted only if an entry ends exactly on the last byte. One to three stray
      // bytes fail the first test of the next round.
      if (p == size) {
        return true;
      }
    }
  }
  // Overwrites any entries decoded before the data turned out malformed.
  values = defaultValues_;
  return false;
}

size_t DataPieceStringMap<std::string>::getVariableSize() const {
  size_t size = 0;
  for (const auto& [key, value] : stagedValues_) {
    // The 8 stands for the two 32-bit length words of an entry.
    size += 8 + key.size() + value.size();
  }
  return size;
}

size_t DataPieceStringMap<std::string>::collectVariableData(int8_t* data, size_t bufferSize) {
  size_t w = 0;
  for (const auto& [key, value] : stagedValues_) {
    if (w + 4 + key.size() > bufferSize) {
      break;
    }
    writeU32(data + w, static_cast<uint32_t>(key.size()));
    if (!key.empty()) {
      std::memcpy(data + w + 4, key.data(), key.size());
    }
    // Advancing past the key before testing the value means the returned size covers a key whose
    // value did not fit; get() then rejects those bytes. A cut between two entries instead reads
    // back as a smaller map.
    w += 4 + key.size();
    if (w + 4 + value.size() > bufferSize) {
      break;
    }
    writeU32(data + w, static_cast<uint32_t>(value.size()));
    if (!value.empty()) {
      std::memcpy(data + w + 4, value.data(), value.size());
    }
    w += 4 + value.size();
  }
  return w;
}

void DataPieceStringMap<std::string>::print(std::ostream& out, const std::string& indent) const {
  out << indent << label_ << " (stringMap<" << getElementTypeName() << ">) @ ";
  printIndexPosition(out, offset_);
  if (required_) {
    out << " required";
  }
  std::map<std::string, std::string> values;
  const bool read = get(values);
  out << ", count: " << values.size() << "\n";
  if (!values.empty()) {
    out << indent << (read ? "  Values:" : "  Values (default):") << "\n";
    for (const auto& [key, value] : values) {
      out << indent << "    \"" << key << "\": " << helpers::make_printable(value) << "\n";
    }
  }
}

// Shortens long values with compactString() but lists all entries, without the cap used for
// vectors.
void DataPieceStringMap<std::string>::printCompact(std::ostream& out, const std::string& indent) const {
  out << indent << label_;
  std::map<std::string, std::string> values;
  const bool read = get(values);
  out << ", " << values.size() << (read ? "" : " default") << " values:\n";
  for (const auto& [key, value] : values) {
    out << indent << "    \"" << key << "\": " << compactString(value) << "\n";
  }
}

void DataPieceStringMap<std::string>::serialize(JsonWrapper& rj, const JsonFormatProfileSpec& profile) {
  std::map<std::string, std::string> values;
  // As for the vector, a default obtained from get() is not written as "value", because its result
  // is false.
  if (profile.writeValue && get(values) && !values.empty()) {
    addStringObject(rj, "value", values);
  }
  DataPiece::serialize(rj, profile);
  if (profile.writeDefault && !defaultValues_.empty()) {
    addStringObject(rj, "default", defaultValues_);
  }
}

std::unique_ptr<DataPiece> DataPieceStringMap<std::string>::clone() const {
  auto other = std::make_unique<DataPieceStringMap<std::string>>(label_);
  copyBaseDefinition(*other);
  other->defaultValues_ = defaultValues_;
  return other;
}

bool DataPieceStringMap<std::string>::isSame(const DataPiece* other) const {
  // The base comparison guards the cast below it.
  return DataPiece::isSame(other) &&
         defaultValues_ == static_cast<const DataPieceStringMap<std::string>*>(other)->defaultValues_;
}

}  // namespace ktq
