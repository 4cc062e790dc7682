/*
 * Declares the per-session table that ties recorded streams to OpenXR handles, behind calls that
 * mirror the runtime's action-state, space and view queries. Action streams are keyed by action
 * and then by path, reference spaces by handle and views by number, so that a query's own
 * arguments can select a player. The session is referenced weakly, while the players are shared.
 */
#pragma once

// Replays a loaded recording into one session: matches the recording's
// streams with the session's bound actions, spaces and views, and overrides
// the lower layers' answers with the recorded sample at the replay time.

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ktq_session_capture_readers.h"

namespace tessaly {

class XrSessionData;

class SessionCapturePlayer {
 public:
  // The shared pointer keeps the player alive for as long as an entry refers to it.
  struct StreamInfo {
    ktq::StreamId streamId;
    std::shared_ptr<ktq::session_capture::ActionPlayer> player;
  };

  explicit SessionCapturePlayer(const std::shared_ptr<XrSessionData>& session);
  virtual ~SessionCapturePlayer();

  virtual void configureActionBindings();
  virtual bool addPlayers(ktq::session_capture::ActionConfigReader& reader, bool relativeTime);
  virtual void startReplay(double startTime);
  virtual double getDuration() const;
  virtual XrResult getActionStateBoolean(const XrActionStateGetInfo* getInfo, XrActionStateBoolean* state);
  virtual XrResult getActionStateFloat(const XrActionStateGetInfo* getInfo, XrActionStateFloat* state);
  virtual XrResult getActionStateVector2f(const XrActionStateGetInfo* getInfo, XrActionStateVector2f* state);
  virtual XrResult getActionStatePose(const XrActionStateGetInfo* getInfo, XrActionStatePose* state);
  virtual XrResult locateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation* location);
  virtual XrResult locateViews(const XrViewLocateInfo* info, XrViewState* viewState, uint32_t viewCount,
                               XrView* views);
  virtual bool hasSnapshots(std::vector<double>* times, std::vector<int32_t>* frameCounts) const;

  StreamInfo* findStreamInfo(XrAction action, XrPath subactionPath);

 private:
  std::vector<std::shared_ptr<ktq::session_capture::ActionPlayer>> allPlayers() const;

  // Weak, so replaying does not prolong the session's life; every use has to lock it and cope with
  // null.
  std::weak_ptr<XrSessionData> session;
  std::vector<std::pair<XrAction, XrPath>> bindings;
  // Two levels, because one action can have a separate stream for each path, such as one for each
  // hand.
  std::unordered_map<XrAction, std::unordered_map<XrPath, StreamInfo>> actionStreams;
  std::unordered_map<XrSpace, StreamInfo> referenceStreams;
  std::unordered_map<uint32_t, StreamInfo> viewStreams;
  // A single entry for the whole player, so it needs no key.
  StreamInfo snapshotStream;
};

}  // namespace tessaly
