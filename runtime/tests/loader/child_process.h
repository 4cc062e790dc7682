#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessaly::test {

struct ChildResult {
  int status = -1;  // the wait status
  std::string out;
  std::string err;
};

// Runs a program with extra environment settings (an empty value unsets the
// variable) and returns its exit status and both output streams.
ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace tessaly::test
