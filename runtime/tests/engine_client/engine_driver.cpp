/*
 * Runs the client program once per seed as a child process and turns what it printed, how it ended
 * and how much memory it used into a list of faults. Driver::run readies the display and server
 * through prepare, forks the client, serves its server commands over two pipes while a thread
 * collects its output, then parses that output after the thread has been joined. The X server and
 * the environment server outlive a single run, so their state and the memory samples carry over
 * from seed to seed; memoryBounded and memorySummary judge those samples after the runs.
 */
#include "engine_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ambrel_child.h"
#include "display_support.h"
#include "engine_plan.h"
#include "port_check.h"

namespace tessaly::engine_client {

namespace fs = std::filesystem;

// Shared by the runs of one Driver. ambrelStopped records whether the last signal sent from here
// was SIGSTOP, so it has to change together with each SIGSTOP, SIGCONT or kill; prepare, run and
// the destructor rely on it to know when a SIGCONT is due.
struct Driver::Servers {
  std::unique_ptr<test::XServer> x;
  test::AmbrelChild ambrel;
  bool ambrelStopped = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Splits at newlines: an empty line in the middle is kept, a final newline adds no empty entry,
// and a last line cut off without a newline still counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// The last `count` lines of the trace written by thread `letter`.
std::string traceTail(const std::string& path, char letter, std::size_t count) {
  std::ifstream in(path);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    // The trace puts the thread's letter at index 10, after the time, so a change in the width of
    // the time column breaks this filter. The size test keeps cut-off lines from being indexed
    // past their end.
    if (line.size() > 10 && line[10] == letter) kept.push_back(line);
  }
  std::string text;
  // Starts at the tail: with 40 kept lines and a count of 25 it begins at index 15, and with fewer
  // lines than the count it begins at 0 instead of wrapping below zero.
  for (std::size_t i = kept.size() > count ? kept.size() - count : 0; i < kept.size(); ++i) text += kept[i] + "\n";
  return text;
}

// The threads' stacks the child printed (gdb's "thread apply all bt"): the
// thread that took a fatal signal first, then every thread in the runtime's
// or the client's code; idle threads of libraries are left out.
std::string stacks(const std::string& output) {
  std::vector<std::string> first;
  std::vector<std::string> rest;
  std::size_t at = 0;
  while ((at = output.find("STACKS BEGIN", at)) != std::string::npos) {
    const std::size_t end = output.find("STACKS END", at);
    // A child killed while printing leaves no end mark; the section then runs to the end of the
    // output, and setting the position to the output's size ends the search.
    const std::string section = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? output.size() : end;
    std::string block;
    // Files the finished thread's block by what its frames mention and empties it. It must also
    // run once after the last line, since no further "Thread " line comes to close that block.
    auto flush = [&] {
      if (block.find("onFatalSignal") != std::string::npos) {
        first.push_back(block);
      } else if (block.find("tessaly::") != std::string::npos) {
        rest.push_back(block);
      }
      block.clear();
    };
    int kept = 0;
    for (const std::string& line : lines(section)) {
      if (line.rfind("Thread ", 0) == 0) {
        flush();
        kept = 0;
      }
      if (line.rfind("Thread ", 0) == 0 || line.rfind("#", 0) == 0) {
        // Caps a thread at 45 lines, its heading included, so that deep recursion cannot crowd out
        // the other threads.
        if (++kept <= 45) block += line.substr(0, 300) + "\n";
      }
    }
    flush();
  }
  if (first.empty() && rest.empty()) return {};
  std::string text = "stacks (the signalled thread first, then threads in the runtime or the client):\n";
  for (const auto* group : {&first, &rest}) {
    for (const std::string& block : *group) {
      // The limit is tested before a block is added, so blocks are never cut in the middle; the
      // signalled threads come first and are the last to be lost.
      if (text.size() + block.size() > 60000) return text + "... (more stacks in the kept output)\n";
      text += block;
    }
  }
  return text;
}

}  // namespace

std::string SeedOutcome::replay() const {
  return "runtime_engine_client_tests --seed " + std::to_string(seed) + " --mode " + mode();
}

// Sizes are held in kB and shown in whole MB. A zero size means nothing was measured, and its part
// is left out. Error lines are summed over their counts: one text seen 3 times and another seen
// twice give 5.
std::string SeedOutcome::summary() const {
  char head[160];
  std::snprintf(head, sizeof(head), "seed %llu %s%s: %.1f s, ", static_cast<unsigned long long>(seed),
                mode().c_str(), passthrough ? " passthrough" : "", seconds);
  std::string text = head;
  text += ok() ? "ok" : std::to_string(faults.size()) + " faults";
  int errors = 0;
  for (const auto& [line, count] : runtimeErrors) errors += count;
  text += ", " + std::to_string(errors) + " runtime error lines";
  if (peakKilobytes > 0) text += ", peak " + std::to_string(peakKilobytes / 1024) + " MB";
  if (serverKilobytes > 0) text += ", server " + std::to_string(serverKilobytes / 1024) + " MB";
  if (serverRefusals > 0) text += ", " + std::to_string(serverRefusals) + " clients refused by the server as too many";
  return text;
}

// Reads the trace file from disk at the time of the call, so the file must still exist then; an
// empty tracePath skips that part.
std::string SeedOutcome::report() const {
  std::string text = summary() + "\n";
  text += "replay: " + replay() + "\n";
  for (const std::string& f : faults) text += "  FAULT " + f + "\n";
  text += plan;
  if (!runtimeErrors.empty()) {
    text += "runtime error lines (count, text):\n";
    for (const auto& [line, count] : runtimeErrors) text += "  " + std::to_string(count) + "x " + line + "\n";
  }
  if (!tracePath.empty()) {
    text += "trace: " + tracePath + "\n";
    for (char letter : {'M', 'G', 'R', 'S'}) {
      const std::string tail = traceTail(tracePath, letter, 25);
      if (!tail.empty()) text += std::string("last calls of thread ") + letter + ":\n" + tail;
    }
  }
  text += stacks(output);
  return text;
}

Driver::Driver(DriverOptions options) : options_(std::move(options)), servers_(std::make_unique<Servers>()) {
  if (!options_.keepDir.empty()) fs::create_directories(options_.keepDir);
}

Driver::~Driver() {
  // A stopped process does not act on a catchable signal such as SIGTERM until it is continued, so
  // the server is resumed before servers_ is destroyed.
  if (servers_->ambrelStopped && servers_->ambrel.running()) ::kill(servers_->ambrel.pid(), SIGCONT);
}

// Starts what the seed needs and leaves what already runs alone. Returns an empty string on
// success, else the reason, which run reports as a driver fault without starting a client.
std::string Driver::prepare(bool window, bool passthrough) {
  if (window && !servers_->x) {
    servers_->x = std::make_unique<test::XServer>();
    if (!servers_->x->running()) {
      servers_->x.reset();
      return "no X server (Xvfb) could be started";
    }
  }
  if (passthrough) {
    // A server left stopped still exists as a process but would answer nothing, so it is continued
    // before the check for whether one must be started.
    if (servers_->ambrelStopped && servers_->ambrel.running()) {
      ::kill(servers_->ambrel.pid(), SIGCONT);
      servers_->ambrelStopped = false;
    }
    if (!servers_->ambrel.running()) {
      std::string error;
      if (!servers_->ambrel.start(error)) return error;
    }
  }
  return {};
}

SeedOutcome Driver::run(std::uint64_t seed, bool window) {
  const SeedPlan plan = makePlan(seed, window);
  SeedOutcome outcome;
  outcome.seed = seed;
  outcome.window = window;
  outcome.passthrough = plan.passthrough;
  outcome.plan = plan.describe();
  if (const std::string problem = prepare(window, plan.passthrough); !problem.empty()) {
    outcome.faults.push_back("driver: " + problem);
    return outcome;
  }
  const std::string base = "seed-" + std::to_string(seed) + "-" + outcome.mode();
  outcome.tracePath = (fs::path(options_.keepDir.empty() ? fs::temp_directory_path().string() : options_.keepDir) /
                       (base + ".trace"))
                          .string();

  int output[2];
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the pipe ends out of other programs started from this process, such as a
  // server restarted in the loop below. A stray copy of a write end would keep its reader from
  // seeing the end of the stream.
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    outcome.faults.push_back("driver: no pipes");
    return outcome;
  }
  test::Environment environment = {{"XR_RUNTIME_JSON", options_.manifest}, {"XR_LOADER_DEBUG", ""}};
  if (window && servers_->x) environment.emplace_back("DISPLAY", servers_->x->display());
  // The control numbers must match the dup2 calls in the child: the client reads answers from 3
  // and writes commands to 4.
  std::vector<std::string> arguments = {"--seed",  std::to_string(seed), "--mode", outcome.mode(), "--trace",
                                        outcome.tracePath, "--watchdog", std::to_string(options_.watchdogSeconds),
                                        "--control", "3,4"};
  const std::vector<char*> argv = test::argumentVector(options_.clientPath, arguments);
  const char* kRefused = "refused: the server already holds";
  // The server's log spans several seeds, so this seed's refusals are the difference between the
  // count now and the count after the run.
  const std::size_t refusedBefore = plan.passthrough ? servers_->ambrel.count(kRefused) : 0;
  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Standard output and error are set first because output[1] may itself be descriptor 3 or 4,
    // which the next calls overwrite. Copies made by dup2 to another number lack the close-on-exec
    // flag and so survive execv.
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    dup2(toChild[0], 3);
    dup2(fromChild[1], 4);
    int devNull = ::open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    test::applyEnvironment(environment);
    execv(options_.clientPath.c_str(), argv.data());
    // Reached when execv fails. _exit leaves the stdio buffers copied from the parent unflushed,
    // and status 127 shows up below as an exit fault.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends; while it held output[1], the reader would
  // never see the end of the output and the join would hang.
  close(output[1]);
  close(toChild[0]);
  close(fromChild[1]);

  // The child's output, read on a thread of its own so that the child never
  // waits on a full pipe while a server command is served.
  std::mutex outputMutex;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(output[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      std::lock_guard lock(outputMutex);
      outcome.output.append(buffer, static_cast<std::size_t>(n));
    }
  });

  std::string command;
  bool controlOpen = true;
  const auto deadline = started + std::chrono::duration<double>(options_.seedTimeoutSeconds);
  for (;;) {
    int status = 0;
    // Does not block, so the same loop can watch for the child's end, the deadline and server
    // commands.
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      outcome.waitStatus = status;
      break;
    }
    if (Clock::now() > deadline) {
      // The group signal also takes helpers the client started, such as gdb; the direct one covers
      // a client that has not yet made its own group.
      outcome.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      waitpid(pid, &outcome.waitStatus, 0);
      break;
    }
    // A closed pipe makes poll return at once, so from here on the loop sleeps between checks
    // instead of spinning.
    if (!controlOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd fd{fromChild[0], POLLIN, 0};
    // The 20 ms wait bounds how late the child's end or the deadline is noticed while no command
    // comes.
    if (poll(&fd, 1, 20) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fromChild[0], &c, 1);
    if (n <= 0) {
      controlOpen = false;
      continue;
    }
    // Commands arrive byte by byte and are gathered until the newline, so one split over several
    // writes is still read whole.
    if (c != '\n') {
      command += c;
      continue;
    }
    // A server command of the child's.
    std::string answer = "ok";
    test::AmbrelChild& ambrel = servers_->ambrel;
    if (command == "stop" && ambrel.running()) {
      ::kill(ambrel.pid(), SIGSTOP);
      servers_->ambrelStopped = true;
    } else if (command == "cont" && ambrel.running()) {
      ::kill(ambrel.pid(), SIGCONT);
      servers_->ambrelStopped = false;
    } else if (command == "kill") {
      if (servers_->ambrelStopped && ambrel.running()) ::kill(ambrel.pid(), SIGCONT);
      ambrel.kill(SIGKILL);
      servers_->ambrelStopped = false;
    } else if (command == "start") {
      std::string error;
      // Starting a server that already runs changes nothing and is answered with "ok".
      if (!ambrel.running() && !ambrel.start(error)) answer = "error " + error.substr(0, 200);
    } else {
      answer = "error no server to " + command;
    }
    answer += "\n";
    if (::write(toChild[1], answer.data(), answer.size()) < 0) controlOpen = false;
    command.clear();
  }
  close(toChild[1]);
  close(fromChild[0]);
  // A grandchild (gdb, say) may still hold the pipe: the reader ends with the group.
  ::kill(-pid, SIGKILL);
  // After the join no other thread touches outcome.output, so the parsing below reads it without
  // the lock.
  reader.join();
  close(output[0]);
  outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // What the child printed (plain string search: lines may be very long).
  std::string roomSession;
  bool inRoomCheck = false;
  // -1 means that no composition line was seen in the current room check, which is a different
  // fault from a reported 0 draws.
  int roomDraws = -1;
  for (const std::string& line : lines(outcome.output)) {
    if (line.rfind("FAULT ", 0) == 0) {
      outcome.faults.push_back(line.substr(6));
    } else if (const std::size_t at = line.find("][E]["); at != std::string::npos) {
      // "[Tessaly][time][E][file:line] text": counted without the time.
      const std::size_t close = line.find("] ", at + 5);
      if (close != std::string::npos) {
        // The key is place and text, so repeats at different times add up:
        // "[Tessaly][12.5][E][a.cpp:7] lost" counts under "a.cpp:7 lost".
        ++outcome.runtimeErrors[line.substr(at + 5, close - at - 5) + " " + line.substr(close + 2, 300)];
      }
    }
    if (line.rfind("ROOMCHECK BEGIN", 0) == 0) {
      inRoomCheck = true;
      roomDraws = -1;
      roomSession = line.substr(16);
    } else if (line.rfind("ROOMCHECK END", 0) == 0 && inRoomCheck) {
      inRoomCheck = false;
      if (roomDraws < 0) {
        outcome.faults.push_back("room-check: " + roomSession + ": the runtime reported no composition work");
      } else if (roomDraws == 0) {
        outcome.faults.push_back("room-check: " + roomSession +
                                 ": the last alpha-blended frame composited no room (0 draws) although the server "
                                 "streamed and the application's passthrough ran");
      }
    } else if (const std::size_t at = line.find("Composition work of the last of"); inRoomCheck && at != std::string::npos) {
      // Takes the number between the last ", " before " draws" and that word: "..., 12 draws"
      // gives 12. A later line in the same check replaces the value, so the last frame reported
      // decides.
      const std::size_t draws = line.find(" draws", at);
      const std::size_t comma = draws == std::string::npos ? std::string::npos : line.rfind(", ", draws);
      if (comma != std::string::npos) roomDraws = std::atoi(line.c_str() + comma + 2);
    }
    long a = 0;
    long b = 0;
    if (std::sscanf(line.c_str(), "RSS at the end: %ld kB, peak %ld kB", &a, &b) == 2) {
      outcome.endKilobytes = a;
      outcome.peakKilobytes = b;
    } else if (line.rfind("RSS after session", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) outcome.sessionKilobytes.push_back(std::atol(line.c_str() + colon + 1));
    }
  }
  // The timeout is tested first because the driver's own SIGKILL would otherwise be reported as a
  // signal that ended the client.
  if (outcome.timedOut) {
    outcome.faults.push_back("timeout: the seed did not end within " +
                             std::to_string(static_cast<int>(options_.seedTimeoutSeconds)) + " s");
  } else if (WIFSIGNALED(outcome.waitStatus)) {
    // The client's crash report may already have printed a "signal:" fault; a second one for the
    // same death would count it twice.
    const bool reported = std::any_of(outcome.faults.begin(), outcome.faults.end(),
                                      [](const std::string& f) { return f.rfind("signal:", 0) == 0; });
    if (!reported) {
      outcome.faults.push_back("signal: " + std::string(strsignal(WTERMSIG(outcome.waitStatus))) +
                               " ended the client");
    }
  } else if (WIFEXITED(outcome.waitStatus) && WEXITSTATUS(outcome.waitStatus) != 0 && outcome.faults.empty()) {
    outcome.faults.push_back("exit: the client exited with status " + std::to_string(WEXITSTATUS(outcome.waitStatus)));
  } else if (WIFEXITED(outcome.waitStatus) && outcome.output.find("RESULT seed") == std::string::npos) {
    outcome.faults.push_back("exit: the client ended without its result line");
  }
  if (outcome.peakKilobytes > 0) clientPeaks_.push_back(outcome.peakKilobytes);
  // A client whose memory grows from session to session keeps what sessions
  // left (the client gives the allocator's free memory back before it
  // measures, so what is left is memory in use).
  if (outcome.sessionKilobytes.size() >= 3) {
    // Measured from the second session, which leaves the first one's one-time allocations out: 400
    // MB after the second and 530 MB after the last is a growth of 130 MB, above the limit of 128.
    const long growth = outcome.sessionKilobytes.back() - outcome.sessionKilobytes[1];
    if (growth > 128 * 1024) {
      outcome.faults.push_back("memory: the client grew by " + std::to_string(growth / 1024) +
                               " MB from its second session to its last");
    }
  }
  if (plan.passthrough) {
    if (servers_->ambrelStopped && servers_->ambrel.running()) {
      ::kill(servers_->ambrel.pid(), SIGCONT);
      servers_->ambrelStopped = false;
    }
    outcome.serverKilobytes = servers_->ambrel.residentKilobytes();
    // A restarted server's log starts anew.
    const std::size_t refused = servers_->ambrel.count(kRefused);
    // With 5 refusals before, a count of 7 gives 2; a count of 1 can only come from a new log and
    // is taken as it is.
    outcome.serverRefusals = refused >= refusedBefore ? refused - refusedBefore : refused;
    if (outcome.serverKilobytes > 0) serverSamples_.push_back(outcome.serverKilobytes);
  }
  // Kept only when something was found (or when every seed's is asked for).
  if (outcome.ok() && !options_.keepAll) {
    // Removal errors are ignored, and the cleared path tells report that there is no trace to
    // quote.
    std::error_code ignored;
    fs::remove(outcome.tracePath, ignored);
    outcome.tracePath.clear();
  } else if (!options_.keepDir.empty()) {
    std::ofstream(fs::path(options_.keepDir) / (base + ".out")) << outcome.output;
  }
  return outcome;
}

// Gathers every complaint into why instead of stopping at the first; an empty why is the passing
// result. Limits are in kB: 3 GB for a client's peak, 512 MB for the server's growth.
bool Driver::memoryBounded(std::string& why) const {
  why.clear();
  // The client: every seed is a fresh process; none may balloon.
  for (long peak : clientPeaks_) {
    if (peak > 3L * 1024 * 1024) why += "a client peaked at " + std::to_string(peak / 1024) + " MB; ";
  }
  // The server lives across seeds (until a seed kills it): after the first
  // samples it may not keep growing.
  if (serverSamples_.size() >= 3) {
    // The second sample is the baseline, so start-up growth is not counted. The highest later
    // sample is compared, not the last, so growth still shows after a restart has brought the size
    // down.
    const long settled = serverSamples_[1];
    const long last = serverSamples_.back();
    const long highest = *std::max_element(serverSamples_.begin() + 1, serverSamples_.end());
    if (highest - settled > 512L * 1024) {
      why += "the server grew from " + std::to_string(settled / 1024) + " MB to " + std::to_string(highest / 1024) +
             " MB (last " + std::to_string(last / 1024) + " MB); ";
    }
  }
  return why.empty();
}

std::string Driver::memorySummary() const {
  std::string text = "client peaks (MB):";
  for (long peak : clientPeaks_) text += " " + std::to_string(peak / 1024);
  text += "\nserver after each passthrough seed (MB):";
  for (long sample : serverSamples_) text += " " + std::to_string(sample / 1024);
  return text + "\n";
}

}  // namespace tessaly::engine_client
