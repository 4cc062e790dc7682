#pragma once

// Creation and destruction of every OpenXR handle: a record is built (drawing
// its handle value), its `create` runs, and only then is it registered; the
// destroy sequence deregisters the handle first, then tells the observers and
// lets the record tear itself down.

#include <openxr/openxr.h>

#include <utility>

#include "logs/sim_log.h"
#include "sim_handle_data.h"
#include "sim_handle_manager.h"
#include "sim_process_end.h"

namespace tessaly {

template <class H, class D>
class XrHandleImpl {
 public:
  // `handle` is written only on success.
  template <class... Args>
  static XrResult createHandle(H& handle, Args&&... args) {
    H drawn = XR_NULL_HANDLE;
    std::shared_ptr<D> data = ObjectRegistry::getInstance()->createHandle(drawn);
    const XrResult result = data->create(std::forward<Args>(args)...);
    if (XR_FAILED(result)) {
      return result;
    }
    if (!ObjectRegistry::getInstance()->registerHandle(data)) {
      SIM_LOG(Error, "Failed Expectation: ObjectRegistry::getInstance()->registerHandle(data)");
      return XR_ERROR_RUNTIME_FAILURE;
    }
    handle = data->getHandle();
    return XR_SUCCESS;
  }

  static XrResult destroyHandle(H handle) {
    // The copy keeps the record alive to the end of this call.
    std::shared_ptr<D> data = ObjectRegistry::getInstance()->getPtr(handle);
    if (data == nullptr) {
      SIM_LOG(Error, "Met Expectation: data == nullptr");
      return XR_ERROR_HANDLE_INVALID;
    }
    if (!ObjectRegistry::getInstance()->deregisterHandle(data)) {
      return XR_ERROR_RUNTIME_FAILURE;
    }
    if (process_end::ending()) {
      // The process is ending: the record is not torn down (that would reach
      // into the application's device, and other threads may still use it)
      // but kept until the operating system reclaims the process.
      process_end::keep(std::move(data));
      return XR_SUCCESS;
    }
    const long others = data.use_count() - 1;
    if (others > 0) {
      SIM_LOG(Verbose, "OpenXR handle %p is released. But its data is still reference by other %d objects",
              static_cast<void*>(handle), static_cast<int>(others));
    }
    data->destroyHandle();
    return XR_SUCCESS;
  }
};

}  // namespace tessaly
