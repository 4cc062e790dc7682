/*
 * Replaces a null linked-in revision with the placeholder, so callers can read the text without a
 * null check.
 */
#include "sourcecodeversion/sourcecodeversion.h"

extern "C" const char* sourcecodeversion_getRevision() {
  const char* revision = sourcecodeversion_getRevision_definition;
  return revision != nullptr ? revision : sourcecodeversion::kPlaceholderRevision;
}
