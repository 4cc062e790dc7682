/*
 * Tests the forwarding client, in all but the last case against a loopback gRPC server in the same
 * process. A streaming test calls connect, then start, and waits until the server has seen the
 * stream before it sends states. The callbacks record into atomics because they run on the
 * client's listen thread, and the test thread polls for delivery with a deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "data_forwarding_client.h"
#include "forwarding_test_server.h"

namespace data_forwarding::test {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms, and tests once more after the deadline so that a condition met during the last
// sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

dataforwarding::DeviceState stateWithFloat(float value) {
  dataforwarding::DeviceState state;
  state.add_componentstates()->set_floatstate(value);
  return state;
}

TEST(ForwardingClient, ConnectOutcomes) {
  ForwardingTestServer server;
  ASSERT_TRUE(server.running());
  server.setDescription("/interaction_profiles/ombrix/palmo_controller",
                        {"/user/hand/left/input/x/click", "/user/hand/right/input/aim/pose"});
  {
    Client client(server.target());
    DeviceDescription description;
    ASSERT_TRUE(client.connect(&description));
    EXPECT_EQ(description.interactionProfilePath, "/interaction_profiles/ombrix/palmo_controller");
    EXPECT_EQ(description.inputComponentPaths,
              (std::vector<std::string>{"/user/hand/left/input/x/click", "/user/hand/right/input/aim/pose"}));
    // The Connect call alone opens no stream, so there is no live connection yet.
    EXPECT_FALSE(client.hasConnection());
  }
  {
    // Slower than the 3 s deadline.
    server.setConnectDelay(3500ms);
    Client client(server.target());
    DeviceDescription description;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(&description));
    // 3400 ms lies between the client's 3000 ms deadline and the server's 3500 ms answer, so only
    // a call ended by the deadline passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3400ms);
    server.setConnectDelay(0ms);
  }
  const std::string target = server.target();
  server.shutdown();
  Client client(target);
  DeviceDescription description;
  EXPECT_FALSE(client.connect(&description));
  EXPECT_TRUE(description.inputComponentPaths.empty());
}

TEST(ForwardingClient, StreamDeliversPausesAndEnds) {
  ForwardingTestServer server;
  Client client(server.target());
  DeviceDescription description;
  ASSERT_TRUE(client.connect(&description));
  std::atomic<int> received{0};
  std::atomic<float> last{0.0f};
  client.start([&](const DeviceState& state) {
    ASSERT_EQ(state.componentStates.size(), 1u);
    last = state.componentStates[0].floatstate();
    ++received;
  });
  // Checked without waiting: the client has to count as connected as soon as start returns.
  EXPECT_TRUE(client.hasConnection());
  DeviceDescription again;
  EXPECT_FALSE(client.connect(&again)) << "a live client does not connect again";
  ASSERT_TRUE(server.waitStreams(1));
  server.repeat(stateWithFloat(0.5f), 10ms);
  ASSERT_TRUE(eventually([&] { return received > 5; }));
  EXPECT_FLOAT_EQ(last, 0.5f);
  EXPECT_FALSE(client.isConnectionPaused());
  // Silent but open: paused within a watch period or two, still connected.
  server.stopRepeating();
  const auto silentFrom = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return client.isConnectionPaused(); }));
  // The last state may have left up to one 10 ms period before this clock started, so 100 ms
  // without a state can show as 90 ms here.
  EXPECT_GE(std::chrono::steady_clock::now() - silentFrom, 90ms);
  EXPECT_TRUE(client.hasConnection());
  server.send(stateWithFloat(1.0f));
  ASSERT_TRUE(eventually([&] { return !client.isConnectionPaused(); }));
  // The server ends the stream: the connection ends.
  server.endStreams();
  ASSERT_TRUE(eventually([&] { return !client.hasConnection(); }));
  // An ended connection does not count as a paused one.
  EXPECT_FALSE(client.isConnectionPaused());
  // Waits for the client's threads, so the callback cannot touch the locals it captured by
  // reference once they are gone.
  client.disconnect();
}

TEST(ForwardingClient, DisconnectFromASilentServerReturnsAtOnceAndDeliversNothingAfter) {
  ForwardingTestServer server;
  Client client(server.target());
  DeviceDescription description;
  ASSERT_TRUE(client.connect(&description));
  std::atomic<int> received{0};
  client.start([&](const DeviceState&) { ++received; });
  ASSERT_TRUE(server.waitStreams(1));
  server.send(stateWithFloat(1.0f));
  // Waits for the first delivery, so that the count is settled at 1 before the disconnect.
  ASSERT_TRUE(eventually([&] { return received == 1; }));
  const auto start = std::chrono::steady_clock::now();
  client.disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(client.hasConnection());
  server.send(stateWithFloat(2.0f));
  // Gives a stray delivery 200 ms to show up before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received, 1);
}

TEST(ForwardingClient, StartAgainReplacesTheStreamAndCallback) {
  ForwardingTestServer server;
  Client client(server.target());
  DeviceDescription description;
  ASSERT_TRUE(client.connect(&description));
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  client.start([&](const DeviceState&) { ++first; });
  ASSERT_TRUE(server.waitStreams(1));
  client.start([&](const DeviceState&) { ++second; });
  // The server counts the streams ever opened, so 2 means that the second Start has arrived, not
  // that both are open.
  ASSERT_TRUE(server.waitStreams(2));
  server.send(stateWithFloat(1.0f));
  ASSERT_TRUE(eventually([&] { return second == 1; }));
  EXPECT_EQ(first, 0);
}

// No thread was started and nothing was contacted, so disconnect has nothing to cancel or wait
// for.
TEST(ForwardingClient, DisconnectWithoutStartReturnsAtOnce) {
  Client client("127.0.0.1:1");
  client.disconnect();
  EXPECT_FALSE(client.hasConnection());
  EXPECT_FALSE(client.isConnectionPaused());
}

}  // namespace
}  // namespace data_forwarding::test
