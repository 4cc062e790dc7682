// Prints, in one run:
//  - lines per second and MB/s of one million glog-style INFO lines written
//    to a file through veloxa's asynchronous writer and its immediate
//    writer, beside glog's LOG(INFO) to a file and beside the raw write(2)
//    of the same bytes (one call per line, and in 64 KiB chunks);
//  - the cost of a disabled DBG statement beside glog's disabled VLOG;
//  - the format engine beside fmt::format and snprintf over one table of
//    patterns.
// VELOXA_BENCH_LINES changes the line count; files go to a temp folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include <veloxa/File.h>
#include <veloxa/Format.h>
#include <veloxa/logging/AsyncFileWriter.h>
#include <veloxa/logging/GlogStyleFormatter.h>
#include <veloxa/logging/ImmediateFileWriter.h>
#include <veloxa/logging/LogCategory.h>
#include <veloxa/logging/LoggerDB.h>
#include <veloxa/logging/StandardLogHandler.h>
#include <veloxa/logging/xlog.h>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a measured value alive. The empty asm adds no instruction of its own, but it takes v as
// input and declares memory clobbered, so the compiler must have v ready and cannot drop or merge
// the loop passes that call it.
template <class T>
void keep(const T& v) {
  asm volatile("" : : "r,m"(v) : "memory");
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t fileSize(const std::string& path) {
  struct stat st;
  // A path that cannot be read counts as 0 bytes, so its row shows 0.0 MB instead of ending the
  // run.
  return ::stat(path.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// MB here means 1e6 bytes, not MiB: 1,000,000 lines and 80,000,000 bytes in 0.5 s print as 2000000
// lines/s and 160.0 MB/s.
void report(const char* name, long lines, std::size_t bytes, double seconds) {
  std::printf("  %-34s %10.0f lines/s %9.1f MB/s  (%.3f s, %.1f MB)\n", name, lines / seconds,
              bytes / seconds / 1e6, seconds, bytes / 1e6);
}

// veloxa: every statement of this file goes to the root, whose one handler
// writes glog-style lines through the given writer.
double veloxaLines(long lines, std::shared_ptr<veloxa::LogWriter> writer) {
  auto handler = std::make_shared<veloxa::StandardLogHandler>(
      veloxa::LogHandlerConfig("bench"), std::make_shared<veloxa::GlogStyleFormatter>(false),
      writer);
  // Replacing, not adding, leaves this run's handler as the only one here, so lines do not also go
  // to an earlier run's file.
  veloxa::LoggerDB::get().getCategory("")->replaceHandlers({handler});
  auto start = Clock::now();
  for (long i = 0; i < lines; ++i) {
    // Same text and arguments as the glog loop in main; change both together or the two rates stop
    // being comparable.
    XLOG(INFO, "request ", i, " served from cache in ", 17, " us");
  }
  // The flush lies inside the timed span, so a writer that queues lines is also charged for those
  // still waiting, not just for taking them in.
  writer->flush();
  double seconds = secondsSince(start);
  // Detaches the handler after the clock has stopped, so later statements in main do not reach
  // this run's writer.
  veloxa::LoggerDB::get().getCategory("")->replaceHandlers({});
  return seconds;
}

// Times only the write calls; opening and closing the file fall outside the clock. With perLine
// set, bytes must end in a newline, which is what makes p land exactly on e.
double rawWrites(const std::string& path, const std::string& bytes, bool perLine) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = Clock::now();
  if (perLine) {
    const char* p = bytes.data();
    const char* e = p + bytes.size();
    while (p != e) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(e - p)));
      // The extra 1 takes in the newline itself: for "ab\ncd\n" the first write is 3 bytes, the
      // second 3 more, and then p equals e.
      std::size_t n = std::size_t(nl - p) + 1;
      // A short write ends the program like an error does, because a rate over fewer bytes than
      // reported would be meaningless.
      if (::write(fd, p, n) != ssize_t(n)) std::abort();
      p += n;
    }
  } else {
    for (std::size_t off = 0; off < bytes.size(); off += 65536) {
      // The last chunk takes what is left: 150000 bytes go out as 65536, 65536 and 18928.
      std::size_t n = std::min<std::size_t>(65536, bytes.size() - off);
      if (::write(fd, bytes.data() + off, n) != ssize_t(n)) std::abort();
    }
  }
  double seconds = secondsSince(start);
  ::close(fd);
  return seconds;
}

// Format engine ---------------------------------------------------------------

struct Pattern {
  const char* name;
  // The three callables of a row must build the same text from the same inputs; main compares
  // their results before timing them.
  std::function<std::string()> veloxa;
  std::function<std::string()> fmtlib;
  std::function<std::string()> printf;
};

// The figure includes the std::function call and the string's construction and destruction. All
// three engines pay these, so differences between columns mean more than their ratios.
double nsPerCall(const std::function<std::string()>& fn, long iterations) {
  auto start = Clock::now();
  for (long i = 0; i < iterations; ++i) {
    std::string s = fn();
    // Handing over the pointer, with memory clobbered, forces the characters to be really written
    // before the string dies.
    keep(s.data());
  }
  return secondsSince(start) * 1e9 / iterations;
}

// Declared apart from the definition because GCC does not take an attribute after the declarator
// of a function definition. It makes the compiler check the arguments from the second on against
// the format.
std::string snprintfString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string snprintfString(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  // The result is the text's length without the terminator. It serves as the string's length as
  // long as the text fits in 255 characters, as every pattern in main does.
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return std::string(buf, std::size_t(n));
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the first LOG, since glog sends messages to stderr until it is initialised.
  google::InitGoogleLogging(argv[0]);
  (void)argc;
  long lines = 1000000;
  if (const char* env = std::getenv("VELOXA_BENCH_LINES")) lines = std::atol(env);

  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char dirTemplate[] = "/tmp/veloxa_logging_bench_XXXXXX";
  std::string dir = ::mkdtemp(dirTemplate);

  std::printf("veloxa logging: %ld glog-style INFO lines to a file\n", lines);

  std::string asyncPath = dir + "/async.log";
  double asyncSeconds = veloxaLines(
      lines, std::make_shared<veloxa::AsyncFileWriter>(
                 veloxa::File(asyncPath, O_WRONLY | O_CREAT | O_TRUNC, 0644)));
  std::size_t asyncBytes = fileSize(asyncPath);
  // Above its 1 MiB queue limit the writer drops lines and says so in the file.
  long asyncDiscarded = 0;
  {
    std::ifstream in(asyncPath);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" log messages discarded: ") != std::string::npos) {
        // The count leads the notice line, so atol stops at the first space: "1200 log messages
        // discarded: " adds 1200. Several notices in one file add up.
        asyncDiscarded += std::atol(line.c_str());
      }
    }
  }

  // The same with a queue limit no run reaches: every line is written.
  std::string asyncBigPath = dir + "/async_big.log";
  auto bigWriter = std::make_shared<veloxa::AsyncFileWriter>(
      veloxa::File(asyncBigPath, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  // 1 << 34 is 17179869184 bytes, or 16 GiB. The cast comes first because shifting a 32-bit int by
  // 34 is undefined.
  bigWriter->setMaxBufferSize(std::size_t(1) << 34);
  double asyncBigSeconds = veloxaLines(lines, bigWriter);
  std::size_t asyncBigBytes = fileSize(asyncBigPath);

  std::string immediatePath = dir + "/immediate.log";
  double immediateSeconds = veloxaLines(
      lines, std::make_shared<veloxa::ImmediateFileWriter>(
                 veloxa::File(immediatePath, O_WRONLY | O_CREAT | O_TRUNC, 0644)));
  std::size_t immediateBytes = fileSize(immediatePath);

  // glog to a file of its own (INFO only; no copy to stderr).
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  std::string glogBase = dir + "/glog.";
  // glog treats this as a name prefix and appends its own suffix, which is why the size is later
  // gathered with a wildcard.
  google::SetLogDestination(google::GLOG_INFO, glogBase.c_str());
  google::SetLogDestination(google::GLOG_WARNING, "");
  google::SetLogDestination(google::GLOG_ERROR, "");
  google::SetLogDestination(google::GLOG_FATAL, "");
  auto glogStart = Clock::now();
  for (long i = 0; i < lines; ++i) {
    LOG(INFO) << "request " << i << " served from cache in " << 17 << " us";
  }
  // Counted in the time, as the flush in veloxaLines is, since glog buffers INFO lines before
  // writing them.
  google::FlushLogFiles(google::GLOG_INFO);
  double glogSeconds = secondsSince(glogStart);
  std::size_t glogBytes = 0;
  for (const auto& name : {std::string("glog.")}) {
    // Sums every file with the prefix, so the total holds even if glog splits its output. If the
    // command cannot be run or read, glogBytes stays 0.
    std::string cmd = "cat " + dir + "/" + name + "* 2>/dev/null | wc -c";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      unsigned long n = 0;
      if (std::fscanf(p, "%lu", &n) == 1) glogBytes = n;
      ::pclose(p);
    }
  }

  // Taken from the immediate writer's file, not the first async one, which may lack discarded
  // lines. Both raw runs then write identical bytes and differ only in the number of calls.
  std::string sameBytes = readAll(immediatePath);
  double perLineSeconds = rawWrites(dir + "/raw_lines.log", sameBytes, true);
  double chunkSeconds = rawWrites(dir + "/raw_chunks.log", sameBytes, false);

  report("veloxa AsyncFileWriter", lines, asyncBytes, asyncSeconds);
  std::printf("    (%ld of %ld lines discarded at the default 1 MiB queue limit)\n", asyncDiscarded,
              lines);
  report("veloxa AsyncFileWriter, no limit", lines, asyncBigBytes, asyncBigSeconds);
  report("veloxa ImmediateFileWriter", lines, immediateBytes, immediateSeconds);
  report("glog LOG(INFO) to file", lines, glogBytes, glogSeconds);
  report("write(2), one call per line", lines, sameBytes.size(), perLineSeconds);
  report("write(2), 64 KiB chunks", lines, sameBytes.size(), chunkSeconds);
  // Each ratio is the peer's time over the async time, so above 1 means async was faster: 0.40 s
  // against 0.20 s prints 2.00.
  std::printf("  async (no limit) / write(2) per line: %.2f   / write(2) chunks: %.2f   / glog: %.2f\n",
              perLineSeconds / asyncBigSeconds, chunkSeconds / asyncBigSeconds,
              glogSeconds / asyncBigSeconds);

  // Disabled statements -------------------------------------------------------
  const long disabledIterations = 200000000;
  auto start = Clock::now();
  for (long i = 0; i < disabledIterations; ++i) {
    XLOG(DBG, "never built ", i);
    // Gives each pass an effect so the loop is not optimised away. The VLOG loop does the same, so
    // both figures carry the same overhead.
    keep(i);
  }
  double xlogNs = secondsSince(start) * 1e9 / disabledIterations;
  // VLOG(2) needs a verbosity of at least 2, so at 0 its streamed operands are not evaluated.
  FLAGS_v = 0;
  start = Clock::now();
  for (long i = 0; i < disabledIterations; ++i) {
    VLOG(2) << "never built " << i;
    keep(i);
  }
  double vlogNs = secondsSince(start) * 1e9 / disabledIterations;
  std::printf("\ndisabled statement (%ld iterations)\n", disabledIterations);
  std::printf("  %-34s %8.3f ns\n", "veloxa XLOG(DBG)", xlogNs);
  std::printf("  %-34s %8.3f ns\n", "glog VLOG(2)", vlogNs);

  // Format engine -------------------------------------------------------------
  static volatile int vi = 12345;
  // Volatile inputs are read afresh on each call, so no engine can have its result computed at
  // compile time. Being static, they are usable in the lambdas without a capture.
  static volatile long long vl = -9876543210LL;
  static volatile unsigned vu = 0xbeef;
  static const char* const vs = "Conn.cpp";
  const std::vector<Pattern> patterns = {
      {"two ints",
       [] { return veloxa::sformat("{} {}", int(vi), int(vi) + 1); },
       [] { return fmt::format("{} {}", int(vi), int(vi) + 1); },
       [] { return snprintfString("%d %d", int(vi), int(vi) + 1); }},
      {"int64 and text",
       [] { return veloxa::sformat("value {} in {}", (long long)vl, vs); },
       [] { return fmt::format("value {} in {}", (long long)vl, vs); },
       [] { return snprintfString("value %lld in %s", (long long)vl, vs); }},
      {"zero padded",
       [] { return veloxa::sformat("{:08d}", int(vi)); },
       [] { return fmt::format("{:08d}", int(vi)); },
       [] { return snprintfString("%08d", int(vi)); }},
      {"hex with prefix",
       [] { return veloxa::sformat("{:#x}", unsigned(vu)); },
       [] { return fmt::format("{:#x}", unsigned(vu)); },
       [] { return snprintfString("%#x", unsigned(vu)); }},
      {"right-aligned text",
       [] { return veloxa::sformat("[{:>12}]", vs); },
       [] { return fmt::format("[{:>12}]", vs); },
       [] { return snprintfString("[%12s]", vs); }},
      {"glog header",
       [] {
         // Yields "I0102 03:04:05.012345  4711 Conn.cpp:42] ": 12345 is padded to six digits, and
         // 4711 to width 5, hence two spaces before it.
         return veloxa::sformat("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} {}:{}] ", 'I', 1,
                                2, 3, 4, 5, int(vi), 4711, vs, 42);
       },
       [] {
         return fmt::format("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:5d} {}:{}] ", 'I', 1, 2,
                            3, 4, 5, int(vi), 4711, vs, 42);
       },
       [] {
         return snprintfString("%c%02d%02d %02d:%02d:%02d.%06d %5d %s:%d] ", 'I', 1, 2, 3, 4, 5,
                               int(vi), 4711, vs, 42);
       }},
  };
  const long formatIterations = 2000000;
  std::printf("\nformat engine (ns per call, %ld calls each)\n", formatIterations);
  std::printf("  %-22s %10s %10s %10s\n", "pattern", "veloxa", "fmt", "snprintf");
  double sumVeloxa = 0, sumFmt = 0, sumPrintf = 0;
  for (const auto& p : patterns) {
    // Matching both against snprintf also proves them equal to each other. A mismatch is only
    // printed; the pattern is still timed and counted in the totals.
    if (p.veloxa() != p.printf() || p.fmtlib() != p.printf()) {
      std::printf("  %s: outputs differ: '%s' '%s' '%s'\n", p.name, p.veloxa().c_str(),
                  p.fmtlib().c_str(), p.printf().c_str());
    }
    double a = nsPerCall(p.veloxa, formatIterations);
    double b = nsPerCall(p.fmtlib, formatIterations);
    double c = nsPerCall(p.printf, formatIterations);
    // The total is the time for one call of each pattern, so slow patterns weigh more than quick
    // ones.
    sumVeloxa += a;
    sumFmt += b;
    sumPrintf += c;
    std::printf("  %-22s %10.1f %10.1f %10.1f\n", p.name, a, b, c);
  }
  std::printf("  %-22s %10.1f %10.1f %10.1f\n", "total", sumVeloxa, sumFmt, sumPrintf);

  // Runs last because the sizes and the raw writes' input come from these files. The path is a
  // fixed prefix plus the characters mkdtemp chose, so the shell needs no quotes.
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
