/*
 * Reads category names in canonical form without first building it. Hashing, comparison and
 * canonicalize() draw their bytes from one reader, so equal names have equal hashes: "a.b" and
 * "/a//b." both read as a.b. getParent() instead returns a view into the original characters.
 */
#include <veloxa/logging/LogName.h>

#include <cstdint>

namespace veloxa {

namespace {

constexpr bool isSeparator(char c) { return c == '.' || c == '/' || c == '\\'; }

const char* stripTrailing(const char* b, const char* e) {
  while (e != b && isSeparator(e[-1])) --e;
  return e;
}

// Walks a name yielding the bytes of its canonical form one at a time.
class CanonicalReader {
 public:
  explicit CanonicalReader(StringPiece name)
      : p_(name.begin()), e_(stripTrailing(name.begin(), name.end())) {
    while (p_ != e_ && isSeparator(*p_)) ++p_;
  }
  bool done() const { return p_ == e_; }
  // Must not be called once done() is true, since it reads *p_ first.
  char next() {
    if (isSeparator(*p_)) {
      while (isSeparator(*p_)) ++p_;  // the run ends before e_: trailing ones are cut
      return '.';
    }
    return *p_++;
  }

 private:
  const char* p_;
  const char* e_;
};

}  // namespace

std::string LogName::canonicalize(StringPiece name) {
  std::string out;
  out.reserve(name.size());
  CanonicalReader reader(name);
  while (!reader.done()) out.push_back(reader.next());
  return out;
}

std::size_t LogName::hash(StringPiece name) {
  std::uint32_t h = 5381;
  CanonicalReader reader(name);
  while (!reader.done()) h = h * 33 + static_cast<unsigned char>(reader.next());
  return h;
}

// Bytes compare as signed char, so those from 0x80 up sort before ASCII; a name that is a prefix
// of the other sorts first.
int LogName::cmp(StringPiece a, StringPiece b) {
  CanonicalReader ra(a);
  CanonicalReader rb(b);
  while (true) {
    if (ra.done()) return rb.done() ? 0 : -1;
    if (rb.done()) return 1;
    signed char ca = static_cast<signed char>(ra.next());
    signed char cb = static_cast<signed char>(rb.next());
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

// "a.b/c" gives "a.b", while "a" and ".a" give the empty root name. A non-empty name always gets
// shorter, which ends LoggerDB's recursion at the root.
StringPiece LogName::getParent(StringPiece name) {
  if (name.empty()) return name;
  const char* b = name.begin();
  const char* e = stripTrailing(b, name.end());
  const char* p = e;
  while (p != b && !isSeparator(p[-1])) --p;
  if (p == b) return StringPiece(b, b);
  while (p != b && isSeparator(p[-1])) --p;
  return StringPiece(b, p);
}

}  // namespace veloxa
