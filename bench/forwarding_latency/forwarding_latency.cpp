// A loopback server streams controller states flat out; each state carries its
// sequence number, and the server notes when it wrote it. Read once through
// our client, each state written into a Palmo controller, and once through a
// bare grpc++ reader of the same stream. Prints the median latency (server
// write to controller state updated, or to the bare read) and the messages per
// second of both.

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "data_forwarding.grpc.pb.h"
#include "data_forwarding_client.h"
#include "input_device/sim_palmo_controller.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 20000;

// Send times in steady-clock ticks, indexed by sequence number from 1; slot 0 stays unused. Every
// stream overwrites them, so only one stream may run at a time and its figures must be computed
// before the next starts.
std::vector<std::int64_t> sentAt(kMessages + 1);

class FloodServer final : public dataforwarding::DataForwarding::Service {
 public:
  grpc::Status Connect(grpc::ServerContext*, const google::protobuf::Empty*,
                       dataforwarding::ConnectionResponse* response) override {
    response->add_inputcomponents()->set_path("/user/hand/right/input/trigger/value");
    return grpc::Status::OK;
  }
  // Sends from the calling reader's stream without pausing, so latencies include any time a state
  // spends queued behind earlier ones.
  grpc::Status Start(grpc::ServerContext*, const google::protobuf::Empty*,
                     grpc::ServerWriter<dataforwarding::DeviceState>* writer) override {
    dataforwarding::DeviceState state;
    auto* component = state.add_componentstates();
    for (int i = 1; i <= kMessages; ++i) {
      // The sequence number travels as a float, which holds whole numbers exactly up to
      // 16,777,216, far above kMessages.
      component->set_floatstate(static_cast<float>(i));
      // Stamped before the write, so the entry is in place by the time a reader can see this
      // number.
      sentAt[static_cast<std::size_t>(i)] = Clock::now().time_since_epoch().count();
      // Write returns false once the stream is broken, for instance when the client has gone.
      if (!writer->Write(state)) break;
    }
    return grpc::Status::OK;
  }
};

struct Figures {
  double medianUs;
  double perSecond;
};

// A receive time of 0 marks a state that never arrived; it is left out of both the median and the
// rate. With nanosecond ticks, a difference of 250000 becomes 250 us.
Figures summarize(const std::vector<std::int64_t>& receivedAt, Clock::duration total) {
  std::vector<double> latencies;
  for (int i = 1; i <= kMessages; ++i) {
    if (receivedAt[static_cast<std::size_t>(i)] != 0) {
      latencies.push_back(static_cast<double>(receivedAt[static_cast<std::size_t>(i)] - sentAt[static_cast<std::size_t>(i)]) / 1000.0);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const double seconds = std::chrono::duration<double>(total).count();
  // Takes the upper middle value for an even count: of 4 sorted latencies, the one at index 2.
  return {latencies.empty() ? 0.0 : latencies[latencies.size() / 2], static_cast<double>(latencies.size()) / seconds};
}

Figures ours(const std::string& target) {
  std::vector<std::int64_t> receivedAt(kMessages + 1, 0);
  tessaly::OmbrixPalmoController controller(tessaly::HandType::Right);
  // Counts handled states. The wait loop needs it because the connection may not be reported yet
  // just after start; it ends only once a state has arrived and the connection is gone.
  std::atomic<int> count{0};
  // Declared after the controller, the counter and the receive times, so it is destroyed before
  // the objects its callback refers to.
  data_forwarding::Client client(target);
  data_forwarding::DeviceDescription description;
  if (!client.connect(&description)) return {0, 0};
  const auto start = Clock::now();
  client.start([&](const data_forwarding::DeviceState& state) {
    tessaly::OmbrixPalmoController::State s;
    s.triggerValue = state.componentStates[0].floatstate();
    controller.updateState(s);
    controller.update();
    // The number is read back from the controller rather than from the message, so the time stamp
    // is taken only after the state has passed through updateState and update.
    const int seq = static_cast<int>(controller.currentState().triggerValue);
    receivedAt[static_cast<std::size_t>(seq)] = Clock::now().time_since_epoch().count();
    ++count;
  });
  while (client.hasConnection() || count.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto total = Clock::now() - start;
  client.disconnect();
  return summarize(receivedAt, total);
}

// The lower bound: the same stream and time stamps, with nothing between Read and the clock but
// extracting the number.
Figures bare(const std::string& target) {
  std::vector<std::int64_t> receivedAt(kMessages + 1, 0);
  auto stub = dataforwarding::DataForwarding::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  const auto start = Clock::now();
  grpc::ClientContext context;
  google::protobuf::Empty request;
  auto reader = stub->Start(&context, request);
  dataforwarding::DeviceState state;
  while (reader->Read(&state)) {
    const int seq = static_cast<int>(state.componentstates(0).floatstate());
    receivedAt[static_cast<std::size_t>(seq)] = Clock::now().time_since_epoch().count();
  }
  const auto total = Clock::now() - start;
  // Called after Read has returned false, which marks the end of the stream, and outside the
  // measured time.
  reader->Finish();
  return summarize(receivedAt, total);
}

}  // namespace

int main() {
  FloodServer service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. The number is written to port by BuildAndStart, so
  // the target string can only be built after it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  // Alternate the two readers, three rounds each, and keep each one's best round.
  Figures bestOurs{1e18, 0};
  // Starts with a huge median and a zero rate so that the first round replaces both.
  Figures bestBare{1e18, 0};
  for (int round = 0; round < 3; ++round) {
    Figures o = ours(target);
    Figures b = bare(target);
    // Median and rate are picked independently, so the two printed figures may come from different
    // rounds.
    bestOurs = {std::min(bestOurs.medianUs, o.medianUs), std::max(bestOurs.perSecond, o.perSecond)};
    bestBare = {std::min(bestBare.medianUs, b.medianUs), std::max(bestBare.perSecond, b.perSecond)};
  }
  std::printf("forwarding_latency: %d states per round over loopback\n", kMessages);
  std::printf("  ours (client to controller state): median %.1f us, %.0f messages/s\n", bestOurs.medianUs,
              bestOurs.perSecond);
  std::printf("  bare grpc++ reader:                median %.1f us, %.0f messages/s\n", bestBare.medianUs,
              bestBare.perSecond);
  // Both ratios are ours over bare: above 1 means slower for the median but faster for messages
  // per second.
  std::printf("  ratio: median %.2fx, messages/s %.2fx\n", bestOurs.medianUs / bestBare.medianUs,
              bestOurs.perSecond / bestBare.perSecond);
  server->Shutdown();
  return 0;
}
