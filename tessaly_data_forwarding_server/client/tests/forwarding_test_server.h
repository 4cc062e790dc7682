/*
 * Serves Connect and Start on gRPC's own threads, while the test steers them through setters that
 * share one mutex with the handlers. Connect copies the configured answer and delay, then sleeps
 * outside the lock. Start loops until the streams are ended or its call is cancelled, sending
 * queued states first and the repeated one only when the queue is empty. Shutdown ends the streams
 * first, so that their handlers can leave before the server is destroyed.
 */
#pragma once

// A loopback stand-in for the headset's forwarding application: answers
// Connect with a configurable description (optionally late) and streams the
// states that the test queues, until the test ends the stream.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_forwarding.grpc.pb.h"

namespace data_forwarding::test {

class ForwardingTestServer final : public dataforwarding::DataForwarding::Service {
 public:
  // `address`: "127.0.0.1:0" picks a free port.
  explicit ForwardingTestServer(const std::string& address = "127.0.0.1:0") {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    // Binding happens here: gRPC writes the port it chose into port_, from which target() builds
    // the clients' address. A failed start gives null, which running() reports.
    server_ = builder.BuildAndStart();
  }
  ~ForwardingTestServer() override { shutdown(); }

  void shutdown() {
    endStreams();
    if (server_) {
      // Waits up to one second for running calls; gRPC cancels those still open after that.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
      server_.reset();
    }
  }

  bool running() const { return server_ != nullptr && port_ != 0; }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  void setDescription(const std::string& profile, const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    response_.Clear();
    response_.set_interactionprofilepath(profile);
    for (const std::string& p : paths) response_.add_inputcomponents()->set_path(p);
  }
  void setConnectDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    connectDelay_ = delay;
  }
  // Each queued state goes to one stream only, and stays queued while no stream is there to take
  // it.
  void send(const dataforwarding::DeviceState& state) {
    std::lock_guard lock(mutex_);
    queue_.push_back(state);
    cv_.notify_all();
  }
  // Sends `state` every `period` until stopRepeating (a live headset).
  void repeat(const dataforwarding::DeviceState& state, std::chrono::milliseconds period) {
    std::lock_guard lock(mutex_);
    repeated_ = state;
    period_ = period;
    repeating_ = true;
    cv_.notify_all();
  }
  void stopRepeating() {
    std::lock_guard lock(mutex_);
    // No wake-up is needed, as Start reads the flag again after each state; one already copied may
    // still go out.
    repeating_ = false;
  }
  // Ends every open Start stream (and the ones opened later) with status OK.
  void endStreams() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }
  // Lets new Start calls stream again after endStreams; a call that has returned is not revived.
  void reopen() {
    std::lock_guard lock(mutex_);
    ended_ = false;
  }
  int streamsOpened() const {
    std::lock_guard lock(mutex_);
    return streamsOpened_;
  }
  int connectCalls() const {
    std::lock_guard lock(mutex_);
    return connectCalls_;
  }
  bool waitStreams(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return streamsOpened_ >= count; });
  }

  grpc::Status Connect(grpc::ServerContext*, const google::protobuf::Empty*,
                       dataforwarding::ConnectionResponse* response) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex_);
      ++connectCalls_;
      delay = connectDelay_;
      *response = response_;
    }
    // Sleeps without the lock, so the test can go on using the server during a delayed answer.
    std::this_thread::sleep_for(delay);
    return grpc::Status::OK;
  }

  grpc::Status Start(grpc::ServerContext* context, const google::protobuf::Empty*,
                     grpc::ServerWriter<dataforwarding::DeviceState>* writer) override {
    std::unique_lock lock(mutex_);
    ++streamsOpened_;
    cv_.notify_all();
    while (!ended_ && !context->IsCancelled()) {
      if (!queue_.empty()) {
        dataforwarding::DeviceState next = queue_.front();
        queue_.pop_front();
        // Write may block, so it runs unlocked on a copy, and send() can go on queueing meanwhile.
        lock.unlock();
        const bool ok = writer->Write(next);
        lock.lock();
        // A failed Write means that the stream can take no more states.
        if (!ok) break;
        continue;
      }
      if (repeating_) {
        dataforwarding::DeviceState next = repeated_;
        const auto period = period_;
        lock.unlock();
        const bool ok = writer->Write(next);
        std::this_thread::sleep_for(period);
        lock.lock();
        if (!ok) break;
        continue;
      }
      // A cancelled call notifies nobody here, so the wait ends after 20 ms at the latest to test
      // IsCancelled again.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return grpc::Status::OK;
  }

 private:
  mutable std::mutex mutex_;
  // Shared by waitStreams and the Start handlers, so the notifiers wake all waiters.
  std::condition_variable cv_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  dataforwarding::ConnectionResponse response_;
  std::chrono::milliseconds connectDelay_{0};
  std::deque<dataforwarding::DeviceState> queue_;
  dataforwarding::DeviceState repeated_;
  std::chrono::milliseconds period_{10};
  bool repeating_ = false;
  bool ended_ = false;
  int streamsOpened_ = 0;
  int connectCalls_ = 0;
};

}  // namespace data_forwarding::test
