// The least of data layouts that records need: a fixed area whose end holds an
// index of {offset, size} pairs for the variable-size fields, followed by the
// variable data; and the compact JSON writer.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ktq {

class DataLayout {
 public:
  // `fixedFieldsSize` bytes of fixed fields, then room for the index of
  // `varFieldCount` {u32 offset, u32 size} pairs.
  DataLayout(size_t fixedFieldsSize, size_t varFieldCount);
  virtual ~DataLayout() = default;

  uint8_t* getFixedData() { return fixedData_.data(); }
  const uint8_t* getFixedData() const { return fixedData_.data(); }
  size_t getFixedDataSizeNeeded() const { return fixedData_.size(); }
  size_t getVarFieldCount() const { return varFields_.size(); }
  void setVarField(size_t index, std::vector<uint8_t> data) { varFields_.at(index) = std::move(data); }

  // Sum of the current sizes of the variable-size fields.
  size_t getVarDataSizeNeeded() const;
  // Writes each variable field's data one after the other from `destination`
  // and stores its {offset, size} pair in the index at the end of the fixed area.
  void collectVariableDataAndUpdateIndex(void* destination);

 protected:
  // Copies one field's bytes; returns the byte count written.
  virtual size_t collectVarField(size_t index, uint8_t* destination) const;

 private:
  std::vector<uint8_t> fixedData_;
  size_t fixedFieldsSize_;
  std::vector<std::vector<uint8_t>> varFields_;
};

// The document as compact JSON text, without spaces or line breaks.
std::string jDocumentToJsonString(const rapidjson::Document& document);

}  // namespace ktq
