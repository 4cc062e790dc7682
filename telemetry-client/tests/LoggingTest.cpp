// The logging library seen from outside: what a child process writes to its
// standard error. The parent process never logs, so each child starts its
// own output worker.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <ostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <Logging/OutputWorker.h>
#include <Logging/oqxlog.h>

#include "TestSupport.h"

using namespace std::chrono_literals;
using telemetry_test::countContaining;
using telemetry_test::runInChild;

namespace {

// Two channels, so that a test can tell whose line it has found or vary the channel while the text
// stays the same.
oqxlog::Channel testChannel("TestChannel");
oqxlog::Channel otherChannel("OtherChannel");

TEST(LogOutput, LinesCarryTimeLabelChannelAndText) {
  auto child = runInChild([] {
    // Five messages go out and four lines are expected: the size check after the child has ended
    // is what shows that this one was dropped.
    OQXLOG_TRACE(testChannel, "trace is dropped");
    OQXLOG_DEBUG(testChannel, "debug text");
    OQXLOG_INFO(testChannel, "info text");
    OQXLOG_WARNING(testChannel, "warning text");
    OQXLOG_ERROR(testChannel, "error text");
  });
  ASSERT_EQ(child.exitCode, 0);
  auto lines = child.lines();
  // Fatal on purpose: the loop below reads lines[0] to lines[3] and would run past the end of a
  // shorter vector.
  ASSERT_EQ(lines.size(), 4u) << child.stderrText;
  // Each pattern covers a line from its label to its end, and the loop puts the time stamp in
  // front. Label and padding take 11 characters at every level, so the channels line up: {DEBUG}
  // is followed by three spaces, {!ERROR!} by one.
  const char* expected[] = {R"( \{DEBUG\}   \[TestChannel\] debug text$)", R"( \{INFO\}    \[TestChannel\] info text$)",
                            R"( \{WARNING\} \[TestChannel\] warning text$)", R"( \{!ERROR!\} \[TestChannel\] error text$)"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], std::regex(std::string(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d)") + expected[i])))
        << lines[i];
  }
}

TEST(LogOutput, ArgumentsAreJoinedWithoutSeparators) {
  auto child = runInChild([] { OQXLOG_INFO(testChannel, "count is ", 3, " items", -12, 'x'); });
  auto lines = child.lines();
  ASSERT_EQ(lines.size(), 1u) << child.stderrText;
  EXPECT_TRUE(lines[0].size() > 0 && lines[0].find("[TestChannel] count is 3 items-12x") != std::string::npos)
      << lines[0];
}

TEST(LogOutput, LongChannelNamesKeep63Characters) {
  auto child = runInChild([] {
    // static lets the channel live until the process exits; a local one would end with the lambda,
    // when its message may still be queued.
    static oqxlog::Channel longChannel(std::string(70, 'c').c_str());
    OQXLOG_INFO(longChannel, "long name");
  });
  auto lines = child.lines();
  ASSERT_EQ(lines.size(), 1u) << child.stderrText;
  // The two brackets fix the length: 70 letters go in and exactly 63 must stand between them, so
  // 62 or 64 would not match.
  EXPECT_NE(lines[0].find("[" + std::string(63, 'c') + "] long name"), std::string::npos) << lines[0];
}

TEST(LogOutput, LabelsOfEveryLevel) {
  struct Case {
    int level;
    const char* label;
  } cases[] = {{0, " {DISABLED}["}, {1, " {TRACE}   ["}, {2, " {DEBUG}   ["}, {3, " {INFO}    ["},
               {4, " {WARNING} ["}, {5, " {!ERROR!} ["}, {7, " {???}     ["}};
  for (const auto& c : cases) {
    std::string label = oqxlog::LevelLabel(static_cast<oqxlog::Level>(c.level));
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(label.size(), 12u);
  }
  // The time is in microseconds: 1'000'042'000 is 1000 seconds and 42 milliseconds, hence the
  // .042. The date and the clock are matched by shape only.
  std::string header = oqxlog::FormatHeader(1'000'042'000, static_cast<oqxlog::Level>(7), "Chan");
  EXPECT_TRUE(std::regex_match(header, std::regex(R"(\d\d/\d\d \d\d:\d\d:\d\d\.042 \{\?\?\?\}     \[Chan\] )")))
      << header;
}

TEST(LogOutput, SilenceWordOfTheCallingThread) {
  auto child = runInChild([] {
    // Each error must come out under the word in force when it was logged, even though the worker
    // writes it later: 2 drops it, 8 makes it a debug line, 1 a warning. Of the four errors three
    // lines remain.
    oqxlog::ErrorSilencer::SetSilenceOptions(2);
    OQXLOG_ERROR(testChannel, "silenced entirely");
    oqxlog::ErrorSilencer::SetSilenceOptions(8);
    OQXLOG_ERROR(testChannel, "demoted to debug");
    oqxlog::ErrorSilencer::SetSilenceOptions(1);
    OQXLOG_ERROR(testChannel, "error as warning");
    // Another thread keeps its own word (zero).
    std::thread([] { OQXLOG_ERROR(testChannel, "other thread error"); }).join();
  });
  auto lines = child.lines();
  ASSERT_EQ(lines.size(), 3u) << child.stderrText;
  EXPECT_NE(lines[0].find(" {DEBUG}   [TestChannel] demoted to debug"), std::string::npos);
  EXPECT_NE(lines[1].find(" {WARNING} [TestChannel] error as warning"), std::string::npos);
  EXPECT_NE(lines[2].find(" {!ERROR!} [TestChannel] other thread error"), std::string::npos);
}

TEST(LogOutput, RepeatedMessagesAreAggregated) {
  auto child = runInChild([] {
    for (int i = 0; i < 20; ++i) OQXLOG_WARNING(testChannel, "the same message logged again and again");
    // The report counts all ten repeats held back, so it cannot be written before the burst is
    // over. The child therefore waits and then logs something else before it ends.
    std::this_thread::sleep_for(1200ms);
    OQXLOG_INFO(otherChannel, "a different message after the burst");
  });
  auto lines = child.lines();
  // Of 20 messages the first ten pass. The report is not counted here, because in it "[Aggregated
  // 10 times]" stands between the channel and the text.
  EXPECT_EQ(countContaining(lines, "[TestChannel] the same message logged again and again"), 10) << child.stderrText;
  EXPECT_EQ(countContaining(lines, " {WARNING} [TestChannel] [Aggregated 10 times] the same message logged again and again"), 1)
      << child.stderrText;
  EXPECT_EQ(countContaining(lines, "a different message after the burst"), 1);
}

TEST(LogOutput, RepeatsAreKeyedOnTheFirst36CharactersOnAnyChannel) {
  auto child = runInChild([] {
    for (int i = 0; i < 20; ++i) {
      // Equal in the first 36 characters, different after them.
      std::string text = "abcdefghijklmnopqrstuvwxyz0123456789 tail " + std::to_string(i);
      // Each channel gets ten of the twenty texts. Were the channel part of the key, both groups
      // would stay within the ten that pass and no report would appear.
      if (i % 2) {
        OQXLOG_INFO(otherChannel, text);
      } else {
        OQXLOG_INFO(testChannel, text);
      }
    }
    std::this_thread::sleep_for(1200ms);
    OQXLOG_INFO(testChannel, "flush the report");
  });
  auto lines = child.lines();
  // Ten texts that passed plus the report, which repeats the text; this search names no channel,
  // so it finds the report too.
  EXPECT_EQ(countContaining(lines, "abcdefghijklmnopqrstuvwxyz0123456789 tail"), 11) << child.stderrText;
  EXPECT_EQ(countContaining(lines, "[Aggregated 10 times] abcdefghijklmnopqrstuvwxyz0123456789 tail"), 1)
      << child.stderrText;
}

// Holds the worker inside its first write until released.
class BlockingPlugin : public oqxlog::OutputPlugin {
 public:
  std::string GetUniquePluginName() const override { return "Blocking"; }
  bool RequiresImmediateLogging() const override { return false; }
  void Write(oqxlog::Level, const char*, const std::string&, const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex);
    // Only the first write blocks. blockedOnce stays set, so once the worker is released the later
    // lines pass through here without waiting.
    if (blockedOnce) return;
    blockedOnce = true;
    // The lock is still held here, so the test thread can go on only when wait() has given up the
    // mutex. wait() looks at released before it sleeps, so an early release is not missed.
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool blockedOnce = false;
  bool released = false;
};

TEST(LogOutput, OverrunBehindABlockedWorkerCountsTheLostMessages) {
  auto child = runInChild([] {
    auto blocker = std::make_shared<BlockingPlugin>();
    oqxlog::OutputWorkerSingleton::GetInstance().AddPlugin(blocker);
    OQXLOG_INFO(testChannel, "holds the worker");
    {
      std::unique_lock<std::mutex> lock(blocker->mutex);
      // The flood must not start before the worker is stuck; otherwise it could empty part of the
      // queue meanwhile and the lost count would vary. Exit code 3 means the worker did not reach
      // the plugin within 30 seconds.
      if (!blocker->cv.wait_for(lock, 30s, [&] { return blocker->blockedOnce; })) std::exit(3);
    }
    // Starting at 10000 gives every number five digits, so no message text is contained in
    // another. The flood runs from 10000 to 11499.
    for (int i = 0; i < 1500; ++i) OQXLOG_INFO(testChannel, "message ", 10000 + i, " of the flood");
    {
      std::lock_guard<std::mutex> lock(blocker->mutex);
      blocker->released = true;
    }
    blocker->cv.notify_all();
  });
  ASSERT_EQ(child.exitCode, 0);
  auto lines = child.lines();
  // 1500 messages against room for 1000 leave 500 lost, reported in one line for the whole
  // overrun.
  EXPECT_EQ(countContaining(lines, " {!ERROR!} [Logging] Lost 500 log messages due to queue overrun; try to reduce "
                                   "the amount of logging"),
            1);
  EXPECT_EQ(countContaining(lines, " of the flood"), 1000);
  // The boundary shows which messages are lost: 10999 is the thousandth and is kept, 11000 is the
  // first one dropped. The oldest survive, the newest go.
  EXPECT_EQ(countContaining(lines, "message 10999 of the flood"), 1);
  EXPECT_EQ(countContaining(lines, "message 11000 of the flood"), 0);
}

// Counts the lines the worker writes.
class CountingPlugin : public oqxlog::OutputPlugin {
 public:
  std::string GetUniquePluginName() const override { return "Counting"; }
  bool RequiresImmediateLogging() const override { return false; }
  void Write(oqxlog::Level, const char*, const std::string&, const std::string&) override {
    written.fetch_add(1);
  }
  // Raised by the worker and read by the writers without a lock, hence atomic.
  std::atomic<int> written{0};
};

// Writers that wait for their line before writing the next keep the worker
// running dry and going to sleep: a message that fails to wake it stays
// queued and its writer waits in vain.
TEST(LogOutput, MessagesWakeAnIdleWorker) {
  auto child = runInChild([] {
    auto counter = std::make_shared<CountingPlugin>();
    auto& worker = oqxlog::OutputWorkerSingleton::GetInstance();
    // The test holds no pointer to a plugin the worker may already have, so it passes a new object
    // of the type it wants removed.
    worker.RemovePlugin(std::make_shared<oqxlog::OutputDbgView>());
    worker.AddPlugin(counter);
    std::atomic<int> sent{0};
    std::atomic<bool> stuck{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop changes it while the thread runs. The rest is captured by
      // reference, which holds because all writers are joined before these locals go away.
      writers.emplace_back([&, t] {
        for (int i = 0; i < 300 && !stuck.load(); ++i) {
          // Counts the messages announced so far, this one included. If seven were announced
          // before, mine is 8 and the writer goes on once eight lines are written, whoever logged
          // them. A message left in the queue keeps the count short, and the writers stall in the
          // end.
          int mine = sent.fetch_add(1) + 1;
          // Both numbers stand within the first 31 characters, inside the 36 that identify a
          // repeat. No two messages are alike, so none is held back and missing from the count.
          OQXLOG_INFO(testChannel, "writer ", t, " waits for its line ", i);
          auto deadline = std::chrono::steady_clock::now() + 20s;
          while (counter->written.load() < mine) {
            if (std::chrono::steady_clock::now() > deadline) {
              // Keeps the other writers from starting another line, so the child ends soon after
              // the first timeout.
              stuck = true;
              return;
            }
            std::this_thread::yield();
          }
          if ((i + t) % 16 == 0) std::this_thread::sleep_for(200us);
        }
      });
    }
    for (auto& w : writers) w.join();
    std::exit(stuck ? 5 : 0);
  });
  EXPECT_EQ(child.exitCode, 0) << "a message was left queued while the worker slept";
}

// A value whose text is made by logging another message on the same thread
// while the first is being assembled.
struct LogsWhilePrinted {
  int value;
};
std::ostream& operator<<(std::ostream& out, const LogsWhilePrinted& v) {
  // Logs before it touches out: if both messages were assembled in the same buffer, the inner text
  // would damage the outer one.
  OQXLOG_INFO(otherChannel, "inner message ", v.value);
  return out << "value " << v.value;
}

TEST(LogOutput, TextsOfEveryLengthAndNestedMessagesAreWrittenWhole) {
  // Around the length kept inside a queue entry, and far beyond it.
  const std::size_t lengths[] = {0, 1, 182, 183, 184, 185, 1000, 70000};
  auto child = runInChild([&] {
    for (std::size_t n : lengths) {
      std::string text(n, 'x');
      // 7 and 26 have no common factor, so all 26 letters pass before the row repeats, and n
      // shifts its start: 182 begins a, h, o and 183 begins b, i, p. A piece lost, doubled or left
      // over from another message shows up.
      for (std::size_t i = 0; i < n; ++i) text[i] = char('a' + (i * 7 + n) % 26);
      OQXLOG_INFO(testChannel, "len ", n, ":", text, ":end");
    }
    OQXLOG_INFO(testChannel, "outer before ", LogsWhilePrinted{42}, " outer after");
    OQXLOG_INFO(testChannel, "next message");
  });
  ASSERT_EQ(child.exitCode, 0);
  auto lines = child.lines();
  for (std::size_t n : lengths) {
    std::string text(n, 'x');
    // Must stay the same formula as in the child, since the parent rebuilds the text instead of
    // receiving it.
    for (std::size_t i = 0; i < n; ++i) text[i] = char('a' + (i * 7 + n) % 26);
    std::string expected = "[TestChannel] len " + std::to_string(n) + ":" + text + ":end";
    int found = 0;
    for (const auto& line : lines) {
      // Compares the end of the line, as time and label stand before the channel. The size test
      // comes first because the unsigned subtraction would wrap around on a shorter line.
      if (line.size() >= expected.size() && line.compare(line.size() - expected.size(), expected.size(), expected) == 0) {
        ++found;
      }
    }
    EXPECT_EQ(found, 1) << "length " << n;
  }
  // The inner message is queued first (it is complete first), then the
  // outer one, then the next, each whole.
  int inner = -1, outer = -1, next = -1;
  for (int i = 0; i < int(lines.size()); ++i) {
    if (lines[i].find("[OtherChannel] inner message 42") != std::string::npos) inner = i;
    if (lines[i].find("[TestChannel] outer before value 42 outer after") != std::string::npos) outer = i;
    if (lines[i].find("[TestChannel] next message") != std::string::npos) next = i;
  }
  // -1 means not found. With inner checked against 0 first, the two comparisons also fail when the
  // outer or the next line is absent. The message shows only the last 2000 characters, as the line
  // with 70000 letters would bury them.
  EXPECT_TRUE(inner >= 0 && outer > inner && next > outer) << child.stderrText.substr(child.stderrText.size() > 2000 ? child.stderrText.size() - 2000 : 0);
}

// The recent table: after n distinct messages and `polls` passes, the ones
// still remembered pass nine more times in a burst (their next occurrence
// starts the repeat count), the forgotten ones ten times (they are new
// again). Each pass forgets up to 120, all of them past the bound.
TEST(RepeatedMessages, PassesForgetUpTo120RecentMessagesAndKeepTheRestFindable) {
  // 50 messages survive a pass whole while 81 vanish whole, so a pass that starts forgetting does
  // not stop at the bound. Three passes over 3000 forget 3 * 120 = 360. With 4300 a single pass
  // must forget everything.
  struct Case {
    int messages;
    int polls;
    int forgotten;
  } cases[] = {{50, 1, 0}, {81, 1, 81}, {120, 1, 120}, {300, 1, 120}, {3000, 3, 360}, {4300, 1, 4300}};
  for (const auto& c : cases) {
    oqxlog::RepeatedMessageManager manager;
    std::vector<std::string> texts;
    // The longest text has 32 characters (24 and the eight digits of 4299 * 7919), so the number
    // lies within the 36 compared and each text is a message of its own.
    for (int i = 0; i < c.messages; ++i) texts.push_back("distinct message number " + std::to_string(i * 7919));
    // Every call gets the same time, so the twelve tries below count as one burst.
    const std::int64_t now = 5'000'000;
    for (const auto& t : texts) ASSERT_TRUE(manager.HandleMessage("C", oqxlog::Level::Info, t.c_str(), now));
    std::vector<oqxlog::RepeatedMessageManager::Report> reports;
    for (int p = 0; p < c.polls; ++p) manager.Poll(reports);
    int forgotten = 0, remembered = 0;
    for (const auto& t : texts) {
      int passed = 0;
      // Twelve tries exceed both outcomes, so passed shows the limit and not the number of tries.
      // A text that passes any other number of times lands in neither counter and makes the sums
      // below fail.
      for (int k = 0; k < 12; ++k) passed += manager.HandleMessage("C", oqxlog::Level::Info, t.c_str(), now);
      if (passed == 10) {
        ++forgotten;
      } else if (passed == 9) {
        ++remembered;
      }
    }
    EXPECT_EQ(forgotten, c.forgotten) << c.messages << " messages";
    EXPECT_EQ(remembered, c.messages - c.forgotten) << c.messages << " messages";
  }
}

TEST(LogOutput, WorkerThreadIsNamed) {
  auto child = runInChild([] {
    OQXLOG_INFO(testChannel, "starts the worker");
    bool found = false;
    // Has one entry per thread of this process, each with the thread's name in its comm file. An
    // entry whose comm cannot be read fails getline and is passed over.
    if (DIR* dir = opendir("/proc/self/task")) {
      while (dirent* e = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // Linux keeps 15 characters of a thread name, which is exactly the length of this one.
        if (std::getline(comm, name) && name == "LoggingOutputWo") found = true;
      }
      closedir(dir);
    }
    std::exit(found ? 0 : 4);
  });
  EXPECT_EQ(child.exitCode, 0) << "no thread named LoggingOutputWo";
}

// Asked in the test process itself, so the expectation holds only while the suite is not run under
// a debugger.
TEST(LogOutput, NoDebuggerTracesTheTests) { EXPECT_FALSE(oqxlog::IsDebuggerAttached()); }

}  // namespace
