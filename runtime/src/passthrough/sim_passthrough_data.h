#pragma once

// The records behind XrPassthroughQV and XrPassthroughLayerQV handles. A
// session's passthrough owns its environment-server client and its graphics
// side, and keeps a counted connection to the server: the running passthrough
// (or the alpha-blend frames) and environment depth hold it; the first holder
// connects, the last one stops the frame stream. The graphics resources and
// the stream's start belong to the frame calls (checkStream), whatever thread
// the holders come from. A layer shows its passthrough's latest frame for
// each eye.

#include <openxr/openxr.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include <openxr/tessaly_openxr.h>

namespace kavren {
class Client;
struct SharedTextures;
}

namespace tessaly {

class XrSessionData;
class XrSpaceData;
class XrSwapchainData;
class XrPassthroughQVDataImpl;
class XrPassthroughColorLutVEXAData;
class XrGeometryInstanceQVData;
namespace passthrough_style {
class PostProcessor;
}

class XrPassthroughQVData : public XrHandleData<XrPassthroughQV_T*, XrPassthroughQVData> {
 public:
  explicit XrPassthroughQVData(XrPassthroughQV handle);
  ~XrPassthroughQVData() override;

  XrResult create(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<kavren::Client>& client);
  // Turns the passthrough off and closes everything it opened on the
  // server (frame stream, eye-view stream, channel), held or not. Its
  // graphics resources stay for the frame calls to release (releaseGraphics).
  void onHandleDestroy() override;

  void setGraphicsImpl(std::unique_ptr<XrPassthroughQVDataImpl> impl);
  XrPassthroughQVDataImpl* graphicsImpl() const { return impl_.get(); }

  // Keeps the create flags; starts the passthrough when it runs at creation.
  XrResult configurePassthrough(const XrPassthroughCreateInfoQV* createInfo);
  // The application's start (true) and pause (false). The answer follows
  // from the application's own calls only: a passthrough the alpha-blend
  // frames keep running still counts as paused for them.
  XrResult setEnabled(bool enabled);
  bool isEnabled() const;
  XrPassthroughFlagsQV flags() const;
  // Keeps the passthrough running for the alpha-blend frames while the
  // application has not started it: one hold on the connection, taken over
  // by the application's start and given up by its pause. Called in
  // xrEndFrame, so it never waits for the server: a connection still to be
  // made is begun here and completed by the frame calls (checkStream). A
  // connection another thread is changing is left for the next frame.
  XrResult holdForAlphaBlend();
  // Takes (true) or gives up (false) one hold on the connection to the
  // server. The first hold connects to the server (ConnectPassthrough) and
  // checks the announced surfaces, waiting a short while for the answer
  // (awaitConnectionLocked); the graphics resources are made and the stream
  // started by the next frame call (checkStream). The last one stops the
  // stream; the frame calls release the resources.
  virtual XrResult setConnected(bool connected);
  std::int32_t connectionCount() const;
  virtual std::shared_ptr<XrSessionData> sessionData() const { return sessionData_.lock(); }
  XrResult checkStatus() const;
  // Whether the graphics side holds its resources (the stream is connected
  // and not lost); unlike checkStatus, it logs nothing.
  bool graphicsReady() const;
  std::shared_ptr<XrSwapchainData> getColorSwapchain(std::uint8_t eye);
  virtual XrResult acquireDepthSwapchain(std::uint32_t& imageIndex);
  virtual std::shared_ptr<XrSwapchainData> getDepthSwapchain();
  void destroyDepthSwapchain();
  XrExtent2Di getSize() const;
  // Whether frames for both eyes have arrived since the connection opened.
  virtual bool hasReceivedData() const;
  // The starting poses the environment server returned with the last connection.
  virtual std::vector<XrPosef> getStartingPoints() const;

  // Arms the upload of the eye views for the new frame.
  XrResult resetLocateViewsFlag();
  // Sends the located views (in stage space) once per armed frame. A
  // connection another thread is changing sends nothing this time.
  XrResult locateViews(const std::shared_ptr<XrSpaceData>& space, XrTime time, std::uint32_t viewCount,
                       const XrView* views);
  // The passthrough's part of a frame call (xrBeginFrame): releases the
  // graphics resources of a connection no longer held (or replaced), makes
  // them for a held one and starts its stream; notices a stream that ended
  // by itself (the server went, or dropped this client), releases what it
  // used, and connects again when the server answers, trying at most once a
  // second (a second after the last attempt's answer) and never waiting for
  // the server's answer: an attempt's answer is taken by the frame call
  // after it has come. The application's queue is used only here. Skipped
  // for this frame while another thread changes the connection.
  void checkStream();
  // True while a held connection is to be made again (its stream was lost)
  // or still to be made (the alpha-blend frames' hold).
  bool streamLost() const;
  // Whether graphics resources remain for a frame call to release.
  bool holdsGraphics() const;
  // The handle was destroyed; the record may live on until the frame calls
  // have released its graphics resources.
  bool destroyed() const { return destroyed_.load(); }
  // Releases the graphics resources now, waiting for a connection change on
  // another thread: for the session's teardown, where no frame call follows.
  void releaseGraphics();

  // Colour look-up tables of this passthrough; destroying the passthrough
  // destroys them first.
  XrResult createColorLut(const XrPassthroughColorLutCreateInfoVEXA* createInfo, XrPassthroughColorLutVEXA* colorLut);
  XrResult destroyColorLut(const std::shared_ptr<XrPassthroughColorLutVEXAData>& colorLut);
  std::size_t colorLutCount() const;
  // A new style post-processor of the graphics side; empty without one.
  std::shared_ptr<passthrough_style::PostProcessor> createPostProcessor();

 private:
  // The steps below run with connectionMutex_ held.
  XrResult setConnectedLocked(bool connected);
  // The connection for the application's own call (start, create running,
  // an environment-depth hold): ConnectPassthrough (or the attempt already
  // in flight) and the check of what it announced. The call waits for the
  // server's answer at most kApplicationConnectWait: a refusal or a failure
  // in that time fails it; an answer still to come leaves the hold standing
  // with the connection to be made by the frame calls (as for a lost
  // stream), and the call succeeds. Never for a frame's call.
  XrResult awaitConnectionLocked();
  // Takes a connection's announced surfaces and starting points.
  XrResult adoptConnection(std::pair<kavren::SharedTextures, std::vector<XrPosef>> answer);
  // A held connection that is still to be made (or made again) is made now
  // for the application's own call (awaitConnectionLocked): a hold it takes
  // answers as the server does, within the wait.
  XrResult connectHeldLocked();
  // The frame calls' step of a connection to be made again: begins an
  // attempt when none runs and the pause since the last one has passed, and
  // takes the answer that has come. True once connected.
  bool reconnectStep(std::chrono::steady_clock::time_point now);
  // Logs a failed attempt, once until the failure changes.
  void reportConnectFailure(const std::string& failure);
  // Stops the frame stream when it runs.
  void stopStream();
  void frameStepLocked();
  // A stream that ended, or a connection that could not be set up: its
  // resources go, and the connection is made again (at most once a second).
  void loseStream(std::chrono::steady_clock::time_point now);

  std::weak_ptr<XrSessionData> sessionData_;
  // Guards the handle-level state below and the client's calls: the
  // application's start, pause and destroy, the environment-depth holds,
  // the frame calls' steps and the eye-view writes may come from different
  // threads. Held across the server calls of the application's own
  // commands; the frame calls only try it, so a slow server never holds a
  // frame.
  mutable std::mutex connectionMutex_;
  bool enabled_ = false;
  bool alphaBlendHold_ = false;
  std::int32_t connectionCount_ = 0;
  // The server answered ConnectPassthrough for the held connection.
  bool connected_ = false;
  // The frame stream (and eye-view stream) of the connection runs.
  bool streaming_ = false;
  bool streamLost_ = false;
  // Read without the lock by the layers that show this passthrough.
  std::atomic<bool> destroyed_{false};
  // Connections made so far, and the one the graphics resources were made for.
  std::uint64_t connectionGeneration_ = 0;
  std::uint64_t graphicsGeneration_ = 0;
  // Pause between two attempts to connect again, counted from the last
  // attempt's answer.
  static constexpr std::chrono::seconds kReconnectPause{1};
  // How long an application's call waits for the server's answer to its
  // connection: a stopped or overloaded server must not hold the
  // application's thread for the connection's whole deadline (seconds).
  static constexpr std::chrono::milliseconds kApplicationConnectWait{500};
  std::chrono::steady_clock::time_point lastReconnect_{};
  // The failure last logged for the attempts to connect again; empty while
  // they succeed.
  std::string connectFailure_;
  // A lost stream was logged and its return is still to be logged.
  bool outageReported_ = false;
  std::shared_ptr<kavren::Client> client_;
  std::unique_ptr<XrPassthroughQVDataImpl> impl_;
  std::atomic<bool> uploadArmed_{false};
  mutable std::mutex startingPointsMutex_;
  std::vector<XrPosef> startingPoints_;
  XrPassthroughFlagsQV flags_ = 0;
  mutable std::mutex colorLutMutex_;
  std::unordered_set<OrderedWeakPtr<XrPassthroughColorLutVEXAData>> colorLuts_;
};

class XrPassthroughLayerQVData : public XrHandleData<XrPassthroughLayerQV_T*, XrPassthroughLayerQVData> {
 public:
  explicit XrPassthroughLayerQVData(XrPassthroughLayerQV handle) : XrHandleData(handle) {}

  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrPassthroughLayerCreateInfoQV* createInfo);
  void onHandleDestroy() override {}

  std::shared_ptr<XrSessionData> sessionData() const { return sessionData_.lock(); }
  XrPassthroughQV passthrough() const { return passthrough_; }
  XrPassthroughFlagsQV flags() const { return flags_; }
  XrPassthroughLayerPurposeQV purpose() const { return purpose_; }
  std::uint32_t getViewCount() const { return 2; }
  // The passthrough this layer shows: the one its handle names, or the
  // session's when the handle is null.
  std::shared_ptr<XrPassthroughQVData> passthroughData();
  // The sub-image the compositor samples for one eye (0 or 1); its swapchain
  // is null while no passthrough frame is available for the eye.
  XrSwapchainSubImage getSubImage(std::uint32_t viewIndex);

  // Styles: each call replaces the colour styles and keeps the projection; a
  // refused structure drops every style and projection of the layer.
  XrResult prepareStylePostProcessor(bool clear);
  XrResult setStyle(const XrPassthroughStyleQV* style);
  XrResult setProjection(const std::shared_ptr<XrGeometryInstanceQVData>& instance);
  XrResult unsetProjection(const std::shared_ptr<XrGeometryInstanceQVData>& instance);
  const std::shared_ptr<passthrough_style::PostProcessor>& postProcessor() const { return postProcessor_; }

 private:
  std::weak_ptr<XrSessionData> sessionData_;
  XrPassthroughQV passthrough_ = XR_NULL_HANDLE;
  std::weak_ptr<XrPassthroughQVData> passthroughCache_;
  XrPassthroughFlagsQV flags_ = 0;
  XrPassthroughLayerPurposeQV purpose_ = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
  std::shared_ptr<passthrough_style::PostProcessor> postProcessor_;
};

}  // namespace tessaly
