// Layouts for the data-layout tests: built from a JSON description by a small
// maker over the piece classes, written through a data source and read back
// the way a record reader fills a layout.
#pragma once

#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "ktq/DataLayout.h"
#include "ktq/DataPieces.h"

namespace ktq_test {

// A layout holding the pieces that `json` ({"data_layout": [{"name", "type",
// "size", "default", ...}]}) describes; it keeps the parsed document.
class TestLayout : public ktq::ManualDataLayout {
 public:
  explicit TestLayout(const std::string& json);
  ktq::DataPiece& piece(size_t i) { return *pieces_.at(i); }
  template <typename P>
  P& as(size_t i) {
    return dynamic_cast<P&>(*pieces_.at(i));
  }

 private:
  rapidjson::Document document_;
  std::vector<ktq::DataPiece*> pieces_;
};

// The record payload of `layout`: fixed area, then variable data.
std::vector<uint8_t> writePayload(ktq::DataLayout& layout);
// Puts a payload into a layout the way a record reader does.
void readPayload(ktq::DataLayout& layout, const std::vector<uint8_t>& payload);

}  // namespace ktq_test
