#pragma once

extern "C" {
// The revision text linked into the build, or nullptr when none was.
extern const char* sourcecodeversion_getRevision_definition;
// The revision text, or the placeholder when the build links in none.
const char* sourcecodeversion_getRevision();
}

namespace sourcecodeversion {

// Text used when no revision was linked in; recognised by its first five characters.
inline constexpr const char* kPlaceholderRevision = "nonrev";

inline const char* getRevision() { return sourcecodeversion_getRevision(); }

}  // namespace sourcecodeversion
