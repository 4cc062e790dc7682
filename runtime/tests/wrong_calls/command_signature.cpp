/*
 * Finds a command's generated signature by name, through a hash index of pointers into
 * kCommandSignatures that is built on the first lookup and kept afterwards. An unknown name gives
 * null.
 */
#include "command_signature.h"

#include <unordered_map>

#include "command_signatures.gen.h"

namespace tessaly::wrong_calls {

const CommandSignature* findSignature(std::string_view command) {
  static const std::unordered_map<std::string_view, const CommandSignature*> index = [] {
    std::unordered_map<std::string_view, const CommandSignature*> map;
    for (const CommandSignature& signature : kCommandSignatures) {
      map.emplace(signature.name, &signature);
    }
    return map;
  }();
  auto it = index.find(command);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace tessaly::wrong_calls
