# Writes a C++ source holding the bytes of INPUT as the constant array
# ombrix::wqz::kelvane::generated::metadata. Run with cmake -P.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the schema model at build time; do not edit.
#include <cstddef>
#include <cstdint>

namespace ombrix::wqz::kelvane::generated {
alignas(16) extern const std::uint8_t metadata[] = {
  ${bytes}
};
extern const std::size_t metadataSize = ${size};
}  // namespace ombrix::wqz::kelvane::generated
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
