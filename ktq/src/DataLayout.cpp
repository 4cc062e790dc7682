#include "ktq/DataLayout.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "logging/frontend/log_channel.h"

namespace ktq {

namespace {
constexpr size_t kIndexEntrySize = 2 * sizeof(uint32_t);
}

DataLayout::DataLayout(size_t fixedFieldsSize, size_t varFieldCount)
    : fixedData_(fixedFieldsSize + varFieldCount * kIndexEntrySize, 0),
      fixedFieldsSize_(fixedFieldsSize),
      varFields_(varFieldCount) {}

size_t DataLayout::getVarDataSizeNeeded() const {
  size_t total = 0;
  for (const auto& field : varFields_) {
    total += field.size();
  }
  return total;
}

size_t DataLayout::collectVarField(size_t index, uint8_t* destination) const {
  const auto& field = varFields_[index];
  if (!field.empty()) {
    std::memcpy(destination, field.data(), field.size());
  }
  return field.size();
}

void DataLayout::collectVariableDataAndUpdateIndex(void* destination) {
  uint8_t* const start = static_cast<uint8_t*>(destination);
  uint8_t* write = start;
  for (size_t i = 0; i < varFields_.size(); ++i) {
    const size_t expected = varFields_[i].size();
    const size_t written = collectVarField(i, write);
    PINDLE_CHECK(written == expected, "Failed to collect DataLayout field {}/{}, {} bytes written, {} expected", i,
                 varFields_.size(), written, expected);
    const uint32_t entry[2] = {static_cast<uint32_t>(write - start), static_cast<uint32_t>(written)};
    std::memcpy(fixedData_.data() + fixedFieldsSize_ + i * kIndexEntrySize, entry, sizeof(entry));
    write += written;
  }
}

std::string jDocumentToJsonString(const rapidjson::Document& document) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                    rapidjson::kWriteNanAndInfFlag>
      writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace ktq
