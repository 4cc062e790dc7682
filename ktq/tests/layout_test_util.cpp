#include "layout_test_util.h"

#include <stdexcept>

#include "ktq/DataSource.h"
#include "ktq/helpers/JsonReader.h"

using namespace ktq;

namespace ktq_test {

namespace {

std::unique_ptr<DataPiece> makePiece(const std::string& typeName, const DataPiece::MakerBundle& bundle) {
  if (typeName == "DataPieceString") {
    return std::make_unique<DataPieceString>(bundle);
  }
  if (typeName == "DataPieceVector<string>") {
    return std::make_unique<DataPieceVector<std::string>>(bundle);
  }
  if (typeName == "DataPieceStringMap<string>") {
    return std::make_unique<DataPieceStringMap<std::string>>(bundle);
  }
#define KTQ_TEST_MAKE(T)                                                   \
  if (typeName == "DataPieceValue<" #T ">") {                               \
    return std::make_unique<DataPieceValue<T>>(bundle);                     \
  }                                                                         \
  if (typeName == "DataPieceArray<" #T ">") {                               \
    return std::make_unique<DataPieceArray<T>>(bundle);                     \
  }                                                                         \
  if (typeName == "DataPieceVector<" #T ">") {                              \
    return std::make_unique<DataPieceVector<T>>(bundle);                    \
  }                                                                         \
  if (typeName == "DataPieceStringMap<" #T ">") {                           \
    return std::make_unique<DataPieceStringMap<T>>(bundle);                 \
  }
  KTQ_FOR_EACH_SCALAR(KTQ_TEST_MAKE)
#undef KTQ_TEST_MAKE
  throw std::invalid_argument("no piece type " + typeName);
}

}  // namespace

TestLayout::TestLayout(const std::string& json) {
  ktq::helpers::parseJson(document_, json.c_str(), json.size());
  if (!document_.IsObject() || !document_.HasMember("data_layout")) {
    throw std::invalid_argument("bad test layout: " + json);
  }
  for (const auto& element : document_["data_layout"].GetArray()) {
    size_t count = 0;
    if (element.HasMember("size") && element["size"].IsUint()) {
      count = element["size"].GetUint();
    }
    const DataPiece::MakerBundle bundle{element["name"].GetString(), element, count};
    DataPiece* piece = add(makePiece(element["type"].GetString(), bundle));
    if (element.HasMember("required") && element["required"].IsBool()) {
      piece->setRequired(element["required"].GetBool());
    }
    if (element.HasMember("tags") && element["tags"].IsObject()) {
      for (const auto& tag : element["tags"].GetObject()) {
        piece->setTag(tag.name.GetString(), tag.value.GetString());
      }
    }
    pieces_.push_back(piece);
  }
  endLayout();
}

std::vector<uint8_t> writePayload(DataLayout& layout) {
  DataSource source(layout);
  std::vector<uint8_t> payload(source.getDataSize());
  source.copyTo(payload.data());
  return payload;
}

void readPayload(DataLayout& layout, const std::vector<uint8_t>& payload) {
  const size_t fixedSize = std::min(layout.getFixedDataSizeNeeded(), payload.size());
  layout.getFixedData().assign(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(fixedSize));
  const size_t varSize = std::min(layout.getVarDataSizeFromIndex(), payload.size() - fixedSize);
  layout.getVarData().assign(payload.begin() + static_cast<ptrdiff_t>(fixedSize),
                             payload.begin() + static_cast<ptrdiff_t>(fixedSize + varSize));
}

}  // namespace ktq_test
