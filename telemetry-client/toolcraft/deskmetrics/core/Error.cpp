/*
 * Writes failures to one log channel and implements the checks behind the result records. An Error
 * logs itself while it is constructed, and a result logs a line when it is read or destroyed
 * before success() was called. These checks let the program continue; umzFatalErrorImpl is the one
 * that throws.
 */
#include <toolcraft/deskmetrics/core/Error.h>

#include <Logging/oqxlog.h>

namespace {
oqxlog::Channel errorChannel("UMZ ERROR");

std::string fatalLine(const char* expression, const char* message, const char* file, std::int32_t line) {
  std::string text = "Fatal Error at ";
  text += file ? file : "";
  text += ":" + std::to_string(line) + " - ";
  text += expression ? expression : "";
  text += ". ";
  text += message ? message : "";
  return text;
}
}  // namespace

// One text serves as message and details. message_ is declared first and so takes its copy before
// the parameter is moved from.
Error::Error(Code code, std::string message, const char* file, std::int32_t line)
    : code_(code), message_(message), details_(std::move(message)), file_(file), line_(line) {
  checkErrorHooks();
}

Error::Error(Code code, std::string message, std::string details, const char* file, std::int32_t line)
    : code_(code), message_(std::move(message)), details_(std::move(details)), file_(file), line_(line) {
  checkErrorHooks();
}

// With FileSystem, "disk" gives "disk (1971039)" and an empty text "Error code (1971039)".
std::string Error::formatError(const std::string& text) const {
  std::string out = text.empty() ? std::string("Error code ") : text + " ";
  out += "(" + std::to_string(static_cast<std::int32_t>(code_)) + ")";
  return out;
}

void Error::checkErrorHooks() const {
  std::string trailing;
  // The log line shows the details, so a message containing "OQX" is appended to it.
  if (message_.find("OQX") != std::string::npos) trailing = " " + message_;
  errorChannel.log(oqxlog::Level::Error, file_ ? file_ : "", "(", line_, ") : ", formatError(details_),
                   trailing);
}

void umzLogFatal(const char* expression, const char* message, const char* file, std::int32_t line) {
  errorChannel.log(oqxlog::Level::Error, fatalLine(expression, message, file, line));
}

void umzFatalErrorImpl(const char* expression, const char* message, const char* file, std::int32_t line) {
  umzLogFatal(expression, message, file, line);
  std::string what = file ? file : "";
  what += ":" + std::to_string(line) + ": ";
  what += message ? message : "";
  what += " (";
  what += expression ? expression : "";
  what += ")";
  throw umz_exception(what);
}

// Without an error this logs and still returns null, so ask success() first.
ErrorPtr RetValBase::error() const {
  checkHandled();
  if (!error_) {
    umzLogFatal("errorVal != nullptr", "Error must not be nullptr", __FILE__, __LINE__);
  }
  return error_;
}

void RetValBase::checkHandled() const {
  if (!handled_) umzLogFatal("this->handled", "this->handled", __FILE__, __LINE__);
}

// Runs in the destructor and in noexcept move assignment, so it may log but must not throw.
void RetValBase::checkDestroyed() const {
  if (!handled_) {
    umzLogFatal("handled", "RetVal was not checked before getting destroyed", __FILE__, __LINE__);
  }
}
