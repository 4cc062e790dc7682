#pragma once
// Errors of the graph store; raised only for misuse.
#include <stdexcept>
#include <string>

namespace orsolo::mobile::kelvane {

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A field was asked for with a kind other than the one it holds.
class MismatchException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace orsolo::mobile::kelvane
