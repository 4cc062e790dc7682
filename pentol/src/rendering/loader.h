#pragma once

#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::gfx {

// The result of an asynchronous load of a T (a mesh, an image), made on the
// loader queue: the object, and the GPU upload it still waits for.
template <class T>
class Loader {
 public:
  struct Result {
    // Completes when the upload of `value` has executed; empty when none was recorded.
    std::unique_ptr<rhi::SyncPoint> syncPoint;
    // Empty when the load failed.
    std::shared_ptr<T> value;
  };

  explicit Loader(std::future<Result> future) : future_(std::move(future)) {}

  // The loaded object. The first call waits for the task and its upload and
  // rethrows what the task threw (a broken promise when the task never ran);
  // later calls answer the same value at once, an empty one included.
  const std::shared_ptr<T>& get() {
    if (cached_) {
      return *cached_;
    }
    Result result = future_.get();
    if (result.syncPoint) {
      result.syncPoint->wait();
    }
    cached_ = std::move(result.value);
    return *cached_;
  }

 private:
  std::future<Result> future_;
  std::optional<std::shared_ptr<T>> cached_;
};

}  // namespace vexa::pentol::gfx
