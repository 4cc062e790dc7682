#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vexa::pentol {

// A read-only view of bytes that the asset does not own. Single-owned.
class Asset {
 public:
  // Wraps memory that outlives the asset, without copying; empty (with a
  // message) for a null pointer or a zero length.
  static std::unique_ptr<Asset> createFromMemory(const void* data, std::size_t length);

  const void* buffer() const { return data_; }
  std::uint64_t length() const { return length_; }

 private:
  Asset(const void* data, std::uint64_t length) : data_(data), length_(length) {}

  const void* data_;
  std::uint64_t length_;
};

// A source of assets by file name.
class IAssetLoader {
 public:
  // The named asset, or empty when this source has no file of that name.
  virtual std::unique_ptr<Asset> loadAsset(const std::string& name) = 0;
  virtual ~IAssetLoader() = default;
};

}  // namespace vexa::pentol
