#pragma once

// Writes what the application of one session sees of its input and tracking
// into the capture streams while that session is recorded: action states,
// located space poses and located view poses, each only when it changed.

#include <openxr/openxr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ktq_session_capture_streams.h"

namespace ktq {
class RecordFileWriter;
}

namespace tessaly {

class XrInstanceData;
class XrSessionData;

// Visits every binding of the interaction profile currently selected for each
// of the five top-level user paths, in path order: (action, binding, top-level path).
void forEachActiveActionBinding(const std::shared_ptr<XrInstanceData>& instance,
                                const std::function<void(XrAction, XrPath, XrPath)>& visitor);

class SessionCaptureRecorder {
 public:
  struct ActionInfo {
    XrPath binding = XR_NULL_PATH;
    union {
      XrBool32 b;
      float f;
      XrVector2f v;
      std::uint64_t raw;
    } lastValue{};
  };

  explicit SessionCaptureRecorder(const std::shared_ptr<XrSessionData>& session);
  virtual ~SessionCaptureRecorder();

  virtual void configureActionBindings();
  virtual void addStreams(ktq::RecordFileWriter& writer, double startTime);
  virtual XrResult getActionStateBoolean(const XrActionStateGetInfo* getInfo, XrActionStateBoolean* state);
  virtual XrResult getActionStateFloat(const XrActionStateGetInfo* getInfo, XrActionStateFloat* state);
  virtual XrResult getActionStateVector2f(const XrActionStateGetInfo* getInfo, XrActionStateVector2f* state);
  virtual XrResult getActionStatePose(const XrActionStateGetInfo* getInfo, XrActionStatePose* state);
  virtual XrResult locateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation* location);
  virtual XrResult locateViews(const XrViewLocateInfo* info, const XrViewState* viewState, uint32_t viewCount,
                               const XrView* views);

  // The entry of (action, subaction path); the null path takes the action's
  // first entry. Null when there is none.
  ActionInfo* getActionInfoRef(XrAction action, XrPath subactionPath);
  template <class T>
  T* getStream(XrAction action, XrPath subactionPath);

 private:
  std::weak_ptr<XrSessionData> session_;
  std::unordered_map<XrAction, std::unordered_map<XrPath, ActionInfo>> actionInfos_;
  std::unordered_map<XrSpace, XrPosef> lastSpacePoses_;
  std::vector<XrPosef> lastViewPoses_;
  std::unordered_map<XrAction, std::unordered_map<XrPath, std::shared_ptr<ktq::session_capture::ActionStream>>>
      actionStreams_;
  std::unordered_map<XrSpace, std::shared_ptr<ktq::session_capture::ReferenceSpaceStream>> referenceSpaceStreams_;
  std::vector<std::shared_ptr<ktq::session_capture::ViewStream>> viewStreams_;
};

// Whether two poses differ: squared distance of positions or of orientations
// (as 4-vectors) at least 1e-5.
bool poseChanged(const XrPosef& a, const XrPosef& b);

}  // namespace tessaly
