#include "passthrough/sim_passthrough_manager.h"

#include "logs/sim_log.h"
#include "sim_handle_impl.h"
#include "sim_service_manager.h"

namespace tessaly {

XrResult XrPassthroughQVData::create(const std::shared_ptr<XrSessionData>& session) {
  sessionData_ = session;
  return XR_SUCCESS;
}

XrResult XrPassthroughQVData::configurePassthrough(const XrPassthroughCreateInfoQV* createInfo) {
  flags_ = createInfo->flags;
  if ((flags_ & XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV) == 0) {
    return XR_SUCCESS;
  }
  return setEnabled(true);
}

XrResult XrPassthroughQVData::setEnabled(bool enabled) {
  enabled_ = enabled;
  return XR_SUCCESS;
}

XrResult XrPassthroughLayerQVData::create(const std::shared_ptr<XrSessionData>& session,
                                          const XrPassthroughLayerCreateInfoQV* createInfo) {
  sessionData_ = session;
  passthrough_ = createInfo->passthrough;
  flags_ = createInfo->flags;
  purpose_ = createInfo->purpose;
  return XR_SUCCESS;
}

std::shared_ptr<XrPassthroughQVData> PassthroughManager::getPassthrough(
    const std::shared_ptr<XrSessionData>& session) const {
  auto it = passthroughs_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == passthroughs_.end() ? nullptr : it->second;
}

XrResult PassthroughManager::createPassthrough(const std::shared_ptr<XrSessionData>& session,
                                               XrPassthroughQV* passthrough) {
  const OrderedWeakPtr<XrSessionData> key(session);
  if (passthroughs_.find(key) != passthroughs_.end()) {
    SIM_LOG(Error, "Met Expectation: passthroughs_.find(session) != passthroughs_.end()");
    return XR_ERROR_LIMIT_REACHED;
  }
  XrPassthroughQV handle = XR_NULL_HANDLE;
  const XrResult result = XrHandleImpl<XrPassthroughQV_T*, XrPassthroughQVData>::createHandle(handle, session);
  if (XR_FAILED(result)) {
    return result;
  }
  passthroughs_[key] = ObjectRegistry::getInstance()->getPtr(handle);
  session->addDestroyObserver(this);
  *passthrough = handle;
  return XR_SUCCESS;
}

XrResult PassthroughManager::createLayer(const std::shared_ptr<XrSessionData>& session,
                                         const XrPassthroughLayerCreateInfoQV* createInfo, XrPassthroughLayerQV* layer) {
  XrPassthroughLayerQV handle = XR_NULL_HANDLE;
  const XrResult result =
      XrHandleImpl<XrPassthroughLayerQV_T*, XrPassthroughLayerQVData>::createHandle(handle, session, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  layers_[OrderedWeakPtr<XrSessionData>(session)].push_back(handle);
  session->addDestroyObserver(this);
  *layer = handle;
  return XR_SUCCESS;
}

void PassthroughManager::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  const OrderedWeakPtr<XrSessionData> key(session);
  auto layers = layers_.find(key);
  if (layers != layers_.end()) {
    for (XrPassthroughLayerQV layer : layers->second) {
      if (ObjectRegistry::getInstance()->isHandleRegistered(layer)) {
        XrHandleImpl<XrPassthroughLayerQV_T*, XrPassthroughLayerQVData>::destroyHandle(layer);
      }
    }
    layers_.erase(layers);
  }
  auto passthrough = passthroughs_.find(key);
  if (passthrough != passthroughs_.end()) {
    const XrPassthroughQV handle = passthrough->second->getHandle();
    passthroughs_.erase(passthrough);
    if (ObjectRegistry::getInstance()->isHandleRegistered(handle)) {
      XrHandleImpl<XrPassthroughQV_T*, XrPassthroughQVData>::destroyHandle(handle);
    }
  }
}

PassthroughManager* PassthroughService::instance() {
  return ServiceManager::getInstance().getService<PassthroughService>().get();
}

}  // namespace tessaly
