/*
 * Takes the render-model commands through listing, properties and loading, each with failing calls
 * around the good ones. The order of the cases matters: the first expects an error because no
 * paths were listed yet, so nothing may list them earlier in the same session. The props and
 * buffer structs are reused from call to call, and some cases depend on what an earlier call left
 * in them.
 */
#include <openxr/tessaly_openxr.h>

#include <cstring>
#include <set>

#include "input_client_checks.h"

namespace tessaly::input_client {

// Render models of the Lumo 3: list, properties and load with the two-call idiom.
void checkRenderModels(VulkanSessionApp& app) {
  auto list = proc<PFN_xrEnumerateRenderModelPathsQV>(app.instance_, "xrEnumerateRenderModelPathsQV");
  auto properties = proc<PFN_xrGetRenderModelPropertiesQV>(app.instance_, "xrGetRenderModelPropertiesQV");
  auto load = proc<PFN_xrLoadRenderModelQV>(app.instance_, "xrLoadRenderModelQV");
  expect("render-model commands", list && properties && load);
  // Without all three commands the remaining cases would call a null pointer, so the check ends
  // after one failed case.
  if (!list || !properties || !load) {
    return;
  }
  const XrPath leftModel = app.path("/model_qv/controller/left");
  XrRenderModelPropertiesQV props{XR_TYPE_RENDER_MODEL_PROPERTIES_QV};
  check("model properties before the paths are listed", properties(app.session_, leftModel, &props),
        XR_ERROR_CALL_ORDER_INVALID);
  check("model list without a count", list(app.session_, 0, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);
  // Even the rejected listing above counts as a listing, so the same call that failed before must
  // now succeed.
  check("model properties after a failed listing", properties(app.session_, leftModel, &props), XR_SUCCESS);
  expect("left controller model", std::strcmp(props.modelName, "Ombrix Controller Left") == 0 &&
                                      props.modelKey == 0x100000005u && props.modelVersion == 1 &&
                                      props.vendorId == 8279457 && props.flags == 0,
         std::string(props.modelName) + " key " + std::to_string(props.modelKey));

  std::uint32_t count = 0;
  check("model count", list(app.session_, 0, &count, nullptr), XR_SUCCESS);
  // Entries start with a wrong type, and the first also gets a non-null next pointer. The `filled`
  // test below then shows that the runtime writes whole entries and not just the path.
  std::vector<XrRenderModelPathInfoQV> paths(count, {XR_TYPE_UNKNOWN});
  if (count > 0) {
    paths[0].next = &props;
    // The call writes the required number back into `count`, and the full listing below relies on
    // that for its capacity.
    check("model list one short", list(app.session_, count - 1, &count, paths.data()), XR_ERROR_SIZE_INSUFFICIENT);
  }
  check("model list", list(app.session_, count, &count, paths.data()), XR_SUCCESS);
  std::set<std::string> listed;
  bool filled = true;
  for (const auto& info : paths) {
    filled = filled && info.type == XR_TYPE_RENDER_MODEL_PATH_INFO_QV && info.next == nullptr;
    listed.insert(app.pathText(info.path));
  }
  expect("model list holds the controller pair, entries filled",
         filled && listed.count("/model_qv/controller/left") == 1 && listed.count("/model_qv/controller/right") == 1,
         std::to_string(listed.size()) + " paths");
  check("model properties of a path without a model", properties(app.session_, app.path(kLeft), &props),
        XR_ERROR_PATH_INVALID);
  check("model properties of an unknown path", properties(app.session_, kUnknownPath, &props), XR_ERROR_PATH_INVALID);

  XrRenderModelLoadInfoQV info{XR_TYPE_RENDER_MODEL_LOAD_INFO_QV};
  info.modelKey = 0x100000006;
  XrRenderModelBufferQV buffer{XR_TYPE_RENDER_MODEL_BUFFER_QV};
  // The capacity is still zero here, so the call only reports the size.
  check("model size", load(app.session_, &info, &buffer), XR_SUCCESS);
  const std::uint32_t size = buffer.bufferCountOutput;
  // Eight spare bytes and the 0xAB fill reveal stray writes. For a size of 1000, a capacity of 999
  // must leave byte 0 at 0xAB, and a capacity of 1008 must leave byte 1000 at 0xAB.
  std::vector<std::uint8_t> bytes(size + 8, 0xAB);
  buffer.buffer = bytes.data();
  buffer.bufferCapacityInput = size > 0 ? size - 1 : 0;
  check("model load one short", load(app.session_, &info, &buffer), XR_ERROR_SIZE_INSUFFICIENT);
  expect("nothing copied into a short buffer", buffer.bufferCountOutput == size && bytes[0] == 0xAB);
  buffer.bufferCapacityInput = size + 8;
  check("model load", load(app.session_, &info, &buffer), XR_SUCCESS);
  std::uint32_t length = 0;
  // A binary glTF header has its magic at byte 0, its version at byte 4 and the total file length
  // at byte 8.
  std::memcpy(&length, bytes.data() + 8, 4);
  expect("model is a binary glTF of the reported size, bytes beyond it untouched",
         size > 100 && std::memcmp(bytes.data(), "glTF", 4) == 0 && length == size && bytes[size] == 0xAB,
         "size " + std::to_string(size) + ", header length " + std::to_string(length));
  info.modelKey = 0x100000001;  // the Tarnel S model, not registered on a Lumo 3
  check("model load of an unknown key", load(app.session_, &info, &buffer), XR_ERROR_RENDER_MODEL_KEY_INVALID_QV);
  // The count still held the size from the load before, so zero shows that the failed call cleared
  // it.
  expect("unknown key reports no size", buffer.bufferCountOutput == 0);
  check("model load without info", load(app.session_, nullptr, &buffer), XR_ERROR_VALIDATION_FAILURE);
}

}  // namespace tessaly::input_client
