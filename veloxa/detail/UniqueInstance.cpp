/*
 * Compares the type list of a singleton instantiation with the one first recorded for the same
 * template and key, and ends the process when they disagree. The first call to enforce fills the
 * shared Value, and later calls only compare against it. When just the trailing types differ,
 * unwrap, join and render build a readable report for stderr before the abort.
 */
#include <veloxa/detail/UniqueInstance.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <veloxa/Demangle.h>

namespace veloxa::detail {

namespace {

bool sameType(const std::type_info* a, const std::type_info* b) {
  // Shared libraries may each carry their own type_info for one type, so equal name text also
  // counts as a match once the two cheap pointer tests fail.
  return a == b || a->name() == b->name() || std::strcmp(a->name(), b->name()) == 0;
}

bool sameTypes(const std::type_info* const* a, const std::type_info* const* b, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!sameType(a[i], b[i])) return false;
  }
  return true;
}

// The demangled name with its tag wrapper dropped: the text between the
// first '<' and the closing '>', trailing blanks removed.
std::string unwrap(const std::type_info* type) {
  qvstring full = demangle(*type);
  std::string s(full.data(), full.size());
  auto open = s.find('<');
  // Searching from the end keeps nested arguments whole: tag_t<std::vector<int>> yields
  // std::vector<int>.
  auto close = s.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return s;
  std::string inner = s.substr(open + 1, close - open - 1);
  while (!inner.empty() && inner.back() == ' ') inner.pop_back();
  return inner;
}

std::string join(const std::type_info* const* types, std::uint32_t n) {
  std::string out;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += unwrap(types[i]);
  }
  return out;
}

std::string render(const std::type_info* tmpl, const std::type_info* const* ptrs,
                   std::uint32_t key, std::uint32_t mapped) {
  return unwrap(tmpl) + "<" + join(ptrs, key) + ", " + join(ptrs + key, mapped) + ">";
}

// Raised where nothing may escape: the process terminates.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
[[noreturn]] void mismatch() noexcept { throw std::logic_error("mismatched unique instance"); }
#pragma GCC diagnostic pop

}  // namespace

void UniqueInstance::enforce(Arg& arg) noexcept {
  Value& global = arg.global();
  // A null tmpl marks a Value that no instantiation has filled yet.
  if (!global.tmpl) {
    global.tmpl = arg.tmpl;
    global.ptrs = arg.ptrs;
    global.key = arg.key;
    global.mapped = arg.mapped;
    return;
  }
  if (!sameType(global.tmpl, arg.tmpl) || global.key != arg.key ||
      !sameTypes(global.ptrs, arg.ptrs, arg.key)) {
    mismatch();
  }
  // The counts must match first, because sameTypes reads arg.mapped entries from both arrays. The
  // trailing types start at index key.
  if (global.mapped == arg.mapped &&
      sameTypes(global.ptrs + global.key, arg.ptrs + arg.key, arg.mapped)) {
    return;
  }
  std::string report = "Overloaded unique instance over <" + join(arg.ptrs, arg.key) + ", ...> " +
                       "with differing trailing arguments:\n" + "  " +
                       render(global.tmpl, global.ptrs, global.key, global.mapped) + "\n" + "  " +
                       render(arg.tmpl, arg.ptrs, arg.key, arg.mapped) + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace veloxa::detail
