/*
 * Builds paths below the user's data folder, creates the directory if it is missing and returns
 * either the path or the error. A failure to get the data folder itself is fatal and throws. The
 * session directory is looked up once and then served from a cache.
 */
#include <toolcraft/deskmetrics/core/AppDataDirs.h>

#include <mutex>

#include <Logging/oqxlog.h>
#include <toolcraft/deskmetrics/os/OsFile.h>

namespace {

oqxlog::Channel dirsChannel("UmzDirs");

RetValue<std::string> subDirOf(RetValue<std::string> baseDataDir, const std::string& sub, const char* hint) {
  if (!baseDataDir.success()) {
    umzFatalErrorImpl("baseDataDir.success()", "If getDataDir fails we can't recover anyway", __FILE__, __LINE__);
  }
  std::string path = baseDataDir.get() + "/Ombrix/" + sub;
  auto exists = osDirectoryExists(path);
  if (!exists.success()) {
    dirsChannel.log(oqxlog::Level::Error, hint);
    return exists.error();
  }
  if (exists.get()) return path;
  auto made = osCreateDirectoryRecursively(path);
  if (!made.success()) return made.error();
  return path;
}

}  // namespace

RetValue<std::string> getLocalAppDataSubDir(const std::string& sub) {
  return subDirOf(osGetLocalDataDir(), sub, "Possibly broken permissions on Local AppData dir?");
}

RetValue<std::string> getRoamingAppDataSubDir(const std::string& sub) {
  return subDirOf(osGetDataDir(), sub, "Possibly broken permissions on Roaming AppData dir?");
}

const std::string& getDataStoreDir() {
  static std::mutex fillMutex;
  static std::string cache;
  std::lock_guard<std::mutex> lock(fillMutex);
  // An empty cache means not yet filled. The fatal call below throws before the assignment, so
  // after a failure the next call tries again. The returned reference stays valid because the
  // string is static.
  if (!cache.empty()) return cache;
  auto r = getRoamingAppDataSubDir("/sessions/");
  if (!r.success()) {
    std::string message = r.error()->errorMessage();
    umzFatalErrorImpl("0", message.c_str(), __FILE__, __LINE__);
  }
  cache = r.get();
  return cache;
}
