/*
 * Creates assets over caller-owned memory, turning away null or empty input with a printed message
 * and an empty pointer.
 */
#include "pentol/src/common/asset.h"

#include <cstdio>

namespace vexa::pentol {

std::unique_ptr<Asset> Asset::createFromMemory(const void* data, std::size_t length) {
  if (data == nullptr) {
    std::printf("ERROR: unable to create asset from null pointer\n");
    return nullptr;
  }
  if (length == 0) {
    std::printf("ERROR: unable to create asset from empty buffer\n");
    return nullptr;
  }
  // Uses new directly because the constructor is private and out of reach for std::make_unique.
  return std::unique_ptr<Asset>(new Asset(data, length));
}

}  // namespace vexa::pentol
