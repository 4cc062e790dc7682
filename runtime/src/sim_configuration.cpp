/*
 * Locates, reads and writes the runtime's settings files. The constructor splits two paths into
 * folder and file name, and the load and save methods resolve their names against those folders.
 * Configuration files go straight to a parser, whereas persistent files first pass through
 * filterTrailingCommas and are copied aside if they still do not parse. The load and save methods
 * catch standard exceptions, log them and report failure as an empty object or false. Nothing is
 * cached, so each load reads the disk again.
 */
#include "sim_configuration.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "logs/sim_log.h"
#include "platform/sim_platform_utils.h"

namespace fs = std::filesystem;

namespace tessaly {

const nlohmann::json ConfigurationImpl::EMPTY_VALUE = nlohmann::json::object();

// Only the core path has a default. An empty persist path leaves the persistent folder and file
// name empty, and relative names then resolve against the working directory.
ConfigurationImpl::ConfigurationImpl(const fs::path& corePath, const fs::path& persistPath) {
  SIM_LOG(Verbose, "Initializing configuration manager");
  fs::path core = corePath;
  if (core.empty()) {
    core = PlatformUtils::getInstance()->currentDynamicLibraryPath().parent_path() / "config" /
           "sim_core_configuration.json";
    SIM_LOG(Info, "Configuration path not set, default value will be used: %s", core.c_str());
  }
  configDir_ = core.parent_path().string();
  coreFilename_ = core.filename().string();
  persistDir_ = persistPath.parent_path().string();
  persistFilename_ = persistPath.filename().string();
}

std::string ConfigurationImpl::coreFilename() const { return coreFilename_; }
std::string ConfigurationImpl::configDir() const { return configDir_; }
std::string ConfigurationImpl::persistFilename() const { return persistFilename_; }
std::string ConfigurationImpl::persistDir() const { return persistDir_; }
std::string ConfigurationImpl::persistPath() const { return (fs::path(persistDir_) / persistFilename_).string(); }

// An absolute name replaces the configuration folder, as the path operator "/" defines it.
fs::path ConfigurationImpl::configPath(const fs::path& name) const { return fs::path(configDir_) / name; }

fs::path ConfigurationImpl::persistentPath(const fs::path& name) const {
  // Without the substitution an empty name would yield the folder itself instead of the user-data
  // file.
  return fs::path(persistDir_) / (name.empty() ? fs::path(persistFilename_) : name);
}

nlohmann::json ConfigurationImpl::parseConfigFile(const fs::path& fullPath) const {
  std::ifstream input;
  // Set before open(), so a file that cannot be opened throws here and reaches the callers'
  // handlers instead of being parsed as empty input. End of file is not in the mask and does not
  // throw.
  input.exceptions(std::ios::failbit | std::ios::badbit);
  input.open(fullPath);
  return nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
}

void ConfigurationImpl::logConfigReadFailure(const fs::path& fullPath, const char* what) const {
  // The error_code overloads keep these checks from throwing while a caller is already handling an
  // exception. The folder is tested first, so a missing folder is named as the cause rather than
  // the file in it.
  std::error_code ec;
  if (!fs::exists(configDir_, ec)) {
    SIM_LOG(Error, "config directory '%s' doesn't exist!", configDir_.c_str());
  } else if (fs::exists(fullPath, ec)) {
    SIM_LOG(Error, "Failed to parse '%s': %s", fullPath.c_str(), what);
  } else {
    SIM_LOG(Error, "path '%s' doesn't exist!", fullPath.c_str());
  }
}

nlohmann::json ConfigurationImpl::loadConfigData(const fs::path& name) const {
  const fs::path fullPath = configPath(name);
  try {
    nlohmann::json document = parseConfigFile(fullPath);
    SIM_LOG(Info, "Configuration loaded from \"%s\"", fullPath.c_str());
    return document;
  } catch (const std::exception& e) {
    logConfigReadFailure(fullPath, e.what());
  }
  // A caller cannot tell this result from a file that really holds "{}"; only the log shows the
  // difference.
  return EMPTY_VALUE;
}

bool ConfigurationImpl::loadConfigData(const fs::path& name,
                                       const std::shared_ptr<google::protobuf::Message>& message) const {
  const fs::path fullPath = configPath(name);
  const std::string extension = name.extension().string();
  if (extension == ".json") {
    try {
      // Parsing and dumping again strips the comments, which the protobuf JSON parser would not
      // accept. The extension test is case-sensitive, so "x.JSON" ends as an unknown file type.
      const std::string compact = parseConfigFile(fullPath).dump();
      auto status = google::protobuf::util::JsonStringToMessage(compact, message.get());
      if (!status.ok()) {
        const std::string reason(status.message());
        SIM_LOG(Error, "Error while parsing file %s. %s.", name.c_str(), reason.c_str());
        return false;
      }
      SIM_LOG(Info, "Configuration loaded from \"%s\"", fullPath.c_str());
      return true;
    } catch (const std::exception& e) {
      logConfigReadFailure(fullPath, e.what());
      return false;
    }
  }
  if (extension == ".bin") {
    std::ifstream input(fullPath, std::ios::binary);
    if (!input.is_open() || !message->ParseFromIstream(&input)) {
      SIM_LOG(Error, "Failed to parse protobuf file");
      return false;
    }
    return true;
  }
  SIM_LOG(Error, "Unknown file type: %s", name.c_str());
  return false;
}

// A comma in plain text is held back until the next significant character: a closing bracket drops
// it, a value writes it first. White space and comments are copied while it waits, so "[1, 2,]"
// becomes "[1 ,2]", the same JSON with the kept comma shifted. A comma still held at the end of
// the input is dropped.
std::string ConfigurationImpl::filterTrailingCommas(std::istream& input, const std::string& path) {
  // Strings follow JSON's rules (a backslash escapes the next character, so
  // `\"` stays inside the string) and `//` and `/* */` comments are copied
  // untouched: neither a quote nor a comma inside them changes what follows.
  // A comment between a comma and a closing bracket counts as white space.
  enum class Mode { Text, String, Escape, LineComment, BlockComment };
  std::string output;
  Mode mode = Mode::Text;
  int line = 1;
  int column = 0;
  bool commaPending = false;
  int commaLine = 0;
  int commaColumn = 0;
  char c = 0;
  // Moves past a character that was only peeked at (never a line feed).
  auto takeNext = [&]() {
    char next = 0;
    input.get(next);
    output.push_back(next);
    ++column;
  };
  while (input.get(c)) {
    switch (mode) {
      case Mode::String:
        output.push_back(c);
        if (c == '\\') {
          mode = Mode::Escape;
        } else if (c == '"') {
          mode = Mode::Text;
        }
        break;
      case Mode::Escape:
        output.push_back(c);
        mode = Mode::String;
        break;
      case Mode::LineComment:
        output.push_back(c);
        if (c == '\n') mode = Mode::Text;
        break;
      case Mode::BlockComment:
        output.push_back(c);
        // Both characters of the end mark are taken at once; otherwise the slash would be read as
        // text and could open a new comment.
        if (c == '*' && input.peek() == '/') {
          takeNext();
          mode = Mode::Text;
        }
        break;
      case Mode::Text:
        switch (c) {
          case ' ':
          case '\t':
          case '\n':
          case '\v':
          case '\f':
          case '\r':
            output.push_back(c);
            break;
          case '/':
            if (input.peek() == '/' || input.peek() == '*') {
              mode = input.peek() == '/' ? Mode::LineComment : Mode::BlockComment;
              output.push_back(c);
              takeNext();
              break;
            }
            if (commaPending) output.push_back(',');
            output.push_back(c);
            commaPending = false;
            break;
          case '"':
            if (commaPending) output.push_back(',');
            output.push_back(c);
            commaPending = false;
            mode = Mode::String;
            break;
          case ',':
            if (!commaPending) {
              commaPending = true;
              commaLine = line;
              commaColumn = column;
            } else {
              SIM_LOG(Error, "%s: double trailing commas at %d:%d", path.c_str(), commaLine, commaColumn);
              // One comma is written for the pair and none stays held, so "[1,,2]" becomes
              // "[1,2]". The logged position is that of the first comma.
              output.push_back(',');
              commaPending = false;
            }
            break;
          case ']':
          case '}':
            if (commaPending) {
              SIM_LOG(Warning, "%s: ignoring trailing comma at %d:%d", path.c_str(), commaLine, commaColumn);
            }
            output.push_back(c);
            commaPending = false;
            break;
          default:
            if (commaPending) output.push_back(',');
            output.push_back(c);
            commaPending = false;
            break;
        }
        break;
    }
    // Runs in every mode, so line feeds inside comments and strings also advance the position used
    // in messages.
    if (c == '\n') {
      ++line;
      column = 0;
    }
    ++column;
  }
  return output;
}

nlohmann::ordered_json ConfigurationImpl::loadPersistData(const fs::path& name) const {
  const fs::path fullPath = persistentPath(name);
  std::string text;
  try {
    // file_size throws for a missing file, so that case goes to the handler below, where it is
    // logged as information and not as an error.
    text.reserve(static_cast<std::size_t>(fs::file_size(fullPath)));
    std::ifstream input(fullPath);
    if (!input.is_open()) {
      SIM_LOG(Error, "Failed Expectation: ifs.is_open()");
      return nlohmann::ordered_json::object();
    }
    // Only badbit throws, because the filter's read loop ends by setting failbit at the end of the
    // file.
    input.exceptions(std::ios::badbit);
    text = filterTrailingCommas(input, fullPath.string());
  } catch (const std::exception& e) {
    std::error_code ec;
    if (!fs::exists(fullPath, ec)) {
      SIM_LOG(Info, "No persistent data found at \"%s\"", fullPath.c_str());
    } else {
      SIM_LOG(Error, "Unknown error while parsing '%s': %s", fullPath.c_str(), e.what());
    }
    return nlohmann::ordered_json::object();
  }

  try {
    // The ordered type keeps the keys in file order, so saving the document again does not
    // reshuffle them. Comments are discarded here and do not survive a load followed by a save.
    nlohmann::ordered_json document =
        nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
    SIM_LOG(Info, "Persistent Data loaded from \"%s\"", fullPath.c_str());
    return document;
  } catch (const std::exception& e) {
    SIM_LOG(Error, "Failed to parse '%s': %s", fullPath.c_str(), e.what());
    // The caller gets an empty object and may save over the file later, so its text is copied
    // aside first. An empty file also fails to parse and comes this way.
    backupUnparsableFile(fullPath);
  }
  return nlohmann::ordered_json::object();
}

void ConfigurationImpl::backupUnparsableFile(const fs::path& fullPath) const { keepUnparsableFileAside(fullPath); }

void keepUnparsableFileAside(const fs::path& fullPath) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::strftime(stamp, sizeof(stamp), "_backup_%y%m%d%H%M%S", &local);

  // The stamp has a resolution of one second, so a second backup within the same second finds "_0"
  // taken and moves on to "_1".
  for (unsigned n = 0;; ++n) {
    fs::path backup = fullPath.parent_path() /
                      (fullPath.stem().string() + stamp + "_" + std::to_string(n) + fullPath.extension().string());
    SIM_LOG(Error, "Saving a backup of the data to %s", backup.c_str());
    std::error_code ec;
    fs::copy_file(fullPath, backup, fs::copy_options::none, ec);
    // copy_options::none refuses to overwrite, so an earlier backup is never replaced. Success and
    // every other error end the loop; retrying a full disk or a missing source under a new number
    // would never finish.
    if (ec != std::errc::file_exists) {
      return;
    }
  }
}

bool ConfigurationImpl::savePersistData(const fs::path& name, const nlohmann::ordered_json& document) const {
  const fs::path fullPath = persistentPath(name);
  const fs::path parent = fullPath.parent_path();
  try {
    // An empty parent means a bare file name in the working directory, for which there is no
    // folder to create.
    if (!parent.empty() && !fs::exists(parent)) {
      fs::create_directories(parent);
    }
    // Serialised before the file is opened, so a document that cannot be
    // written (text that is not UTF-8) leaves the old file untouched.
    const std::string text = document.dump(2, ' ', /*ensure_ascii=*/true);
    std::ofstream output;
    output.exceptions(std::ios::failbit | std::ios::badbit);
    output.open(fullPath, std::ios::out | std::ios::trunc);
    output << text;
    // Flushed while exceptions are enabled, so a failed write is reported as false; the stream's
    // destructor would hide it.
    output.flush();
    return true;
  } catch (const std::exception& e) {
    std::error_code ec;
    if (parent.empty() || fs::exists(parent, ec)) {
      SIM_LOG(Error, "Failed to save '%s': %s", fullPath.c_str(), e.what());
    } else {
      SIM_LOG(Error, "parent path '%s' doesn't exist!", parent.c_str());
    }
  }
  return false;
}

}  // namespace tessaly
