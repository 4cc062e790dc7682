#pragma once
#include <vector>

#include <veloxa/Range.h>

namespace veloxa::detail {

struct SimdSplitByCharImpl {
  // Appends every non-empty piece of input between separators to out, in order.
  static void dropEmpty(char sep, StringPiece input, std::vector<StringPiece>& out);
};

}  // namespace veloxa::detail
