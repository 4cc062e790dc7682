#pragma once
// The identity of a node: its type id and key text. The weak flag tells that
// the key is a fallback key; it takes no part in equality or hashing.
#include <cstdint>
#include <functional>
#include <string>

namespace orsolo::mobile::kelvane {

struct NodeKey {
  std::uint32_t typeId = 0;
  std::string key;
  bool weak = false;

  NodeKey() = default;
  NodeKey(std::uint32_t id, std::string text, bool isWeak) : typeId(id), key(std::move(text)), weak(isWeak) {}

  friend bool operator==(const NodeKey& a, const NodeKey& b) { return a.typeId == b.typeId && a.key == b.key; }
  friend bool operator!=(const NodeKey& a, const NodeKey& b) { return !(a == b); }

  std::size_t hash() const { return std::hash<std::string>()(key); }
};

}  // namespace orsolo::mobile::kelvane
