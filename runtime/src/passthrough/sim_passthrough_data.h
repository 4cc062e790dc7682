#pragma once

// The records behind XrPassthroughQV and XrPassthroughLayerQV handles. A
// session's passthrough owns its environment-server client and its graphics
// side, and keeps a counted connection to the server: the running passthrough
// and environment depth hold it; the first holder connects and starts the
// frame stream, the last one stops it. A layer shows its passthrough's latest
// frame for each eye.

#include <openxr/openxr.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include <openxr/tessaly_openxr.h>

namespace kavren {
class Client;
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
  void onHandleDestroy() override;

  void setGraphicsImpl(std::unique_ptr<XrPassthroughQVDataImpl> impl);
  XrPassthroughQVDataImpl* graphicsImpl() const { return impl_.get(); }

  // Keeps the create flags; starts the passthrough when it runs at creation.
  XrResult configurePassthrough(const XrPassthroughCreateInfoQV* createInfo);
  XrResult setEnabled(bool enabled);
  bool isEnabled() const { return enabled_; }
  XrPassthroughFlagsQV flags() const { return flags_; }
  // Takes (true) or gives up (false) one hold on the connection to the server.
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
  virtual std::vector<XrPosef> getStartingPoints() const { return startingPoints_; }

  // Arms the upload of the eye views for the new frame.
  XrResult resetLocateViewsFlag();
  // Sends the located views (in stage space) once per armed frame.
  XrResult locateViews(const std::shared_ptr<XrSpaceData>& space, XrTime time, std::uint32_t viewCount,
                       const XrView* views);
  // Called once per frame from xrBeginFrame: notices a stream that ended by
  // itself (the server went away), releases the connection's resources, and
  // opens it again when the server answers, trying at most once a second.
  void checkStream();
  // True while a held connection has lost its stream.
  bool streamLost() const;

  // Colour look-up tables of this passthrough; destroying the passthrough
  // destroys them first.
  XrResult createColorLut(const XrPassthroughColorLutCreateInfoVEXA* createInfo, XrPassthroughColorLutVEXA* colorLut);
  XrResult destroyColorLut(const std::shared_ptr<XrPassthroughColorLutVEXAData>& colorLut);
  std::size_t colorLutCount() const;
  // A new style post-processor of the graphics side; empty without one.
  std::shared_ptr<passthrough_style::PostProcessor> createPostProcessor();

 private:
  XrResult openConnection();
  void closeConnection();

  std::weak_ptr<XrSessionData> sessionData_;
  bool enabled_ = false;
  // Guards the connection (its count, the lost-stream state) and the
  // client's stream calls: connecting, starting, stopping and sending views
  // may come from different application threads (a pipelined application
  // locates views beside the frame that reconnects).
  mutable std::mutex connectionMutex_;
  std::int32_t connectionCount_ = 0;
  std::shared_ptr<kavren::Client> client_;
  std::unique_ptr<XrPassthroughQVDataImpl> impl_;
  std::atomic<bool> uploadArmed_{false};
  std::vector<XrPosef> startingPoints_;
  XrPassthroughFlagsQV flags_ = 0;
  bool streamLost_ = false;
  std::chrono::steady_clock::time_point lastReconnect_{};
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
