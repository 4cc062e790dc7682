#pragma once

// Walks an OpenXR output chain from its first structure.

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

}  // namespace tessaly
