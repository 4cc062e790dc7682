#pragma once
// Typed properties stored by name in a layered-information map.
#include <memory>
#include <optional>
#include <utility>

#include "Sarvo/SarvoRequest.h"

namespace orsolo::sarvo {

// Names a property of type T.
template <class T>
struct LayeredKey {
  const char* name;
};

// Holds one property value.
template <class T>
struct SimpleLayerHolder {
  T value;
};

// Stores the value under the key's name, replacing a value stored there.
template <class T>
void setProperty(SarvoLayeredInformation& info, const LayeredKey<T>& key, T value) {
  info.setLayer(key.name, std::make_shared<const SimpleLayerHolder<T>>(SimpleLayerHolder<T>{std::move(value)}));
}

template <class T>
std::optional<T> getProperty(const SarvoLayeredInformation& info, const LayeredKey<T>& key) {
  auto stored = info.getLayer(key.name);
  if (!stored) return std::nullopt;
  return static_cast<const SimpleLayerHolder<T>*>(stored.get())->value;
}

}  // namespace orsolo::sarvo
