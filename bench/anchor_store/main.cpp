// Prints the median time of a local anchor query against a running ambrel
// (ours: a new environment client per query, then the import) and of a bare
// grpc++ GetSpatialEntities call on a fresh channel, and their ratio.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/synthetic_environment.grpc.pb.h"
#include "spatial_anchors/storage/sim_anchor_storage_service.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double medianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  const std::string log = "/tmp/anchor_store_bench_" + std::to_string(::getpid()) + ".log";
  const pid_t server = ::fork();
  if (server == 0) {
    FILE* out = std::fopen(log.c_str(), "w");
    if (out != nullptr) {
      ::dup2(::fileno(out), 1);
      ::dup2(::fileno(out), 2);
    }
    ::execl(AMBREL_PATH, AMBREL_PATH, AMBREL_SCENE, "--port", "33792", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool ready = false;
  for (int i = 0; i < 1500 && !ready; ++i) {
    ready = slurp(log).find("Server started on 127.0.0.1:33792") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready) {
    std::fprintf(stderr, "ambrel did not start: %s\n", slurp(log).c_str());
    ::kill(server, SIGTERM);
    return 1;
  }

  auto* store = tessaly::AnchorStorageService::instance();
  std::vector<double> ours, bare;
  std::size_t found = 0, served = 0;
  auto timeOurs = [&] {
    auto t0 = Clock::now();
    found = store->queryLocal(nullptr).size();
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };
  // The channel, stub and context are dropped inside the timed region: our
  // query discards its client (and so its channel) before it returns.
  auto timeBare = [&] {
    auto t0 = Clock::now();
    grpc::Status status;
    {
      auto channel = grpc::CreateChannel("127.0.0.1:33792", grpc::InsecureChannelCredentials());
      auto stub = kavren::SyntheticEnvironment::NewStub(channel);
      grpc::ClientContext context;
      kavren::GetSpatialEntitiesResponse response;
      status = stub->GetSpatialEntities(&context, google::protobuf::Empty(), &response);
      served = static_cast<std::size_t>(response.spatialentities_size());
    }
    bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!status.ok()) {
      std::fprintf(stderr, "bare call failed: %s\n", status.error_message().c_str());
    }
  };
  // Interleaved so both see the same machine load, and in alternating order:
  // whichever call comes first in a round pays for the machine waking up, so
  // a fixed order would charge that to one side only.
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      timeOurs();
      timeBare();
    } else {
      timeBare();
      timeOurs();
    }
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::remove(log.c_str());

  const double a = medianMicros(ours), b = medianMicros(bare);
  std::printf("anchor_store: %d rounds, %zu anchors found, %zu entities served\n", rounds, found, served);
  std::printf("  local query (new client + import): median %.1f us, best %.1f us\n", a,
              *std::min_element(ours.begin(), ours.end()));
  std::printf("  bare GetSpatialEntities (fresh channel): median %.1f us, best %.1f us\n", b,
              *std::min_element(bare.begin(), bare.end()));
  std::printf("  ratio of the medians ours/bare: %.3f (target <= 1.2)\n", a / b);
  return 0;
}
