// A stand-in for adb used by the tests. It appends its argument vector to the
// file named by ADB_STANDIN_LOG (time in milliseconds, then the arguments, each
// ended by the unit separator 0x1f, one line per run) and answers from the
// table named by ADB_STANDIN_TABLE: one line per answer,
//   arguments joined by 0x1f <TAB> exit status <TAB> delay in ms <TAB> stdout <TAB> stderr
// where "\n" in stdout and stderr stands for a line feed. The key "*" answers
// every vector without its own line; without any answer it fails with status 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 't')) {
      out += s[i + 1] == 'n' ? '\n' : '\t';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) key += '\x1f';
    key += argv[i];
  }
  if (const char* logPath = std::getenv("ADB_STANDIN_LOG")) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string line = std::to_string(ms) + '\x1e';
    for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + '\x1f';
    line += '\n';
    if (FILE* f = std::fopen(logPath, "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  std::vector<std::string> answer;
  if (const char* tablePath = std::getenv("ADB_STANDIN_TABLE")) {
    std::ifstream table(tablePath);
    std::string line;
    std::vector<std::string> fallback;
    while (std::getline(table, line)) {
      std::vector<std::string> fields = split(line, '\t');
      if (fields.size() < 5) continue;
      if (fields[0] == key) {
        answer = fields;
        break;
      }
      if (fields[0] == "*") fallback = fields;
    }
    if (answer.empty()) answer = fallback;
  }
  if (answer.empty()) {
    std::fprintf(stderr, "error: no answer for this command\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(answer[2].c_str())));
  const std::string out = unescape(answer[3]);
  const std::string err = unescape(answer[4]);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return std::atoi(answer[1].c_str());
}
