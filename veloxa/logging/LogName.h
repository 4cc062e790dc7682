#pragma once
// Category names: '.', '/' and '\' separate levels of the tree; runs of
// separators count as one, and leading and trailing ones are ignored.
#include <cstddef>
#include <string>

#include <veloxa/Range.h>

namespace veloxa {

class LogName {
 public:
  static std::string canonicalize(StringPiece name);
  static std::size_t hash(StringPiece name);
  static int cmp(StringPiece a, StringPiece b);
  static StringPiece getParent(StringPiece name);

  struct Hash {
    std::size_t operator()(StringPiece name) const { return LogName::hash(name); }
  };
  struct Equals {
    bool operator()(StringPiece a, StringPiece b) const { return LogName::cmp(a, b) == 0; }
  };
};

}  // namespace veloxa
