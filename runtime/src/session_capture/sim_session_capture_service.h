#pragma once

// The process-wide keeper of the session capturers: one per session, made at
// xrCreateSession (interactive, or configured by "session_capture"), dropped
// when the session's handle is destroyed.

#include <openxr/openxr.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "sim_handle_data.h"
#include "sim_service.h"
#include "sim_session_capturer.h"
#include "ui_subsystem/sim_window.h"

namespace tessaly {

class XrSessionData;

// The "session_capture" configuration object as a capturer configuration.
AutoSessionCapturer::Config parseConfig(const nlohmann::json& value);

class SessionCaptureManager : public IDestroyObserver<XrSessionData> {
 public:
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& sessionData) override;
  ~SessionCaptureManager() override;
  virtual std::shared_ptr<ISessionCapturer> getCapturer(const std::shared_ptr<XrSessionData>& sessionData) const;

  std::shared_ptr<ISessionCapturer> createCapturer(const std::shared_ptr<XrSessionData>& sessionData,
                                                   FrameRecorderFactory factory);
  XrResult pollEvent(XrEventDataBuffer* event);
  // Completes every recording still open (its file is written to the end and
  // closed), leaving the capturers and their sessions as they are: for a
  // process that ends with its sessions alive. A forked child completes those
  // of its own sessions only.
  void completeRecordings();

 private:
  void removeSection(XrSession session);
  // Guarded: the window section and the application's threads may both reach it.
  mutable std::recursive_mutex mutex_;
  std::unordered_map<XrSession, std::shared_ptr<ISessionCapturer>> capturers_;
  // The Record & Replay section of each interactive session; it leaves the
  // window together with its capturer.
  std::unordered_map<XrSession, std::shared_ptr<IWindowSection>> sections_;
};

class SessionCaptureService : public SessionCaptureManager, public IService {
 public:
  static SessionCaptureService& instance();
};

}  // namespace tessaly
