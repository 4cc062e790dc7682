#pragma once
// Small string helpers: trimming, error-number text, backward byte search.
#include <cstddef>
#include <string>

#include <veloxa/Range.h>

namespace veloxa {

namespace detail {
// Trim set: space, tab, line feed and carriage return (not vertical tab or
// form feed).
inline bool isTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace detail

inline StringPiece ltrimWhitespace(StringPiece sp) {
  const char* b = sp.begin();
  while (b != sp.end() && detail::isTrimSpace(*b)) ++b;
  return StringPiece(b, sp.end());
}

inline StringPiece rtrimWhitespace(StringPiece sp) {
  const char* e = sp.end();
  while (e != sp.begin() && detail::isTrimSpace(e[-1])) --e;
  return StringPiece(sp.begin(), e);
}

inline StringPiece trimWhitespace(StringPiece sp) { return ltrimWhitespace(rtrimWhitespace(sp)); }

// The system's text for an error number; errno is left unchanged.
std::string errnoStr(int err);

// The last occurrence of c in the first n bytes of s, or null.
void* memrchr(const void* s, int c, std::size_t n);
const void* memrchr(const void* s, int c, std::size_t n, int /*constOverload*/);

}  // namespace veloxa
