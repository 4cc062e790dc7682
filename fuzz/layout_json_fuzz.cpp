// Record layouts made from arbitrary JSON descriptions. The description the
// layout writes (compact and indented) makes the same layout again. When the
// input also holds a record (after a zero byte), the record is read into the
// layout and dumped; a record holding the whole fixed area is written again
// from the values read, and every value that was read reads back the same.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"
#include "ktq/DataSource.h"
#include "ktq/helpers/JsonReader.h"
#include "ktq_fuzz_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using ktq_fuzz::check;
using ktq_fuzz::silenceLogs;

// Puts a record into a layout the way a record reader does, taking no more
// than the record holds.
void readRecord(ktq::DataLayout& layout, const std::uint8_t* data, size_t size) {
  const size_t fixedSize = std::min(layout.getFixedDataSizeNeeded(), size);
  layout.getFixedData().assign(data, data + fixedSize);
  const size_t varSize = std::min(layout.getVarDataSizeFromIndex(), size - fixedSize);
  layout.getVarData().assign(data + fixedSize, data + fixedSize + varSize);
}

std::string text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                    rapidjson::kWriteNanAndInfFlag>
      writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// Every field of `before` that has a value has the same value in `after`.
void checkSameValues(const std::string& before, const std::string& after) {
  rapidjson::Document a;
  rapidjson::Document b;
  ktq::helpers::parseJson(a, before.c_str(), before.size());
  ktq::helpers::parseJson(b, after.c_str(), after.size());
  check(a.IsObject() && b.IsObject(), "a layout's description with values does not parse");
  const auto& fieldsA = a["data_layout"];
  const auto& fieldsB = b["data_layout"];
  check(fieldsA.Size() == fieldsB.Size(), "the record read back has other fields");
  for (rapidjson::SizeType i = 0; i < fieldsA.Size(); ++i) {
    auto value = fieldsA[i].FindMember("value");
    if (value == fieldsA[i].MemberEnd()) {
      continue;
    }
    auto again = fieldsB[i].FindMember("value");
    check(again != fieldsB[i].MemberEnd(), "a value read is missing from the record written again");
    if (text(value->value) != text(again->value)) {
      std::fprintf(stderr, "%s: %s != %s\n", text(fieldsA[i]["name"]).c_str(), text(value->value).c_str(),
                   text(again->value).c_str());
      check(false, "a value read reads back differently");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool silenced = (silenceLogs(), true);
  (void)silenced;
  const std::uint8_t* zero = std::find(data, data + size, 0);
  const std::string json(reinterpret_cast<const char*>(data), static_cast<size_t>(zero - data));
  const bool hasRecord = zero != data + size;
  const std::uint8_t* record = hasRecord ? zero + 1 : zero;
  const size_t recordSize = static_cast<size_t>(data + size - record);

  auto layout = ktq::DataLayout::makeFromJson(json);
  const ktq::JsonFormatProfileSpec profile;
  const std::string description = layout->asJson(profile);
  check(ktq::DataLayout::makeFromJson(description)->asJson(profile) == description,
        "a layout's description makes another layout");
  ktq::JsonFormatProfileSpec pretty;
  pretty.pretty = true;
  check(ktq::DataLayout::makeFromJson(layout->asJson(pretty))->asJson(profile) == description,
        "a layout's indented description makes another layout");
  if (!hasRecord) {
    return 0;
  }

  readRecord(*layout, record, recordSize);
  std::ostringstream dump;
  layout->printLayout(dump);
  layout->printLayoutCompact(dump);
  ktq::JsonFormatProfileSpec values;
  values.writeValue = true;
  const std::string read = layout->asJson(values);
  if (layout->getFixedData().size() != layout->getFixedDataSizeNeeded()) {
    return 0;  // a record shorter than its fixed area is not written again
  }
  // Write what was read, read it back.
  for (ktq::DataPiece* piece : layout->getVariablePieces()) {
    piece->stageCurrentValue();
  }
  ktq::DataSource source(*layout);
  Bytes written(source.getDataSize());
  source.copyTo(written.data());
  auto again = ktq::DataLayout::makeFromJson(description);
  readRecord(*again, written.data(), written.size());
  checkSameValues(read, again->asJson(values));
  return 0;
}
