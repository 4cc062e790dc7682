#pragma once

// Walks an OpenXR structure chain from its first structure.

#include <openxr/openxr.h>

namespace tessaly {

// The first structure of type `type` in the chain that starts at `head`
// itself, or null.
template <class T>
T* findInChain(void* head, XrStructureType type) {
  for (auto* structure = static_cast<XrBaseOutStructure*>(head); structure != nullptr; structure = structure->next) {
    if (structure->type == type) {
      return reinterpret_cast<T*>(structure);
    }
  }
  return nullptr;
}

// The same for an input chain (structures the application hands in).
template <class T>
const T* findInChain(const void* head, XrStructureType type) {
  for (auto* structure = static_cast<const XrBaseInStructure*>(head); structure != nullptr;
       structure = structure->next) {
    if (structure->type == type) {
      return reinterpret_cast<const T*>(structure);
    }
  }
  return nullptr;
}

}  // namespace tessaly
