#pragma once
// One process-wide, ordered list of prepare/parent/child callbacks run
// around every fork().
#include <functional>
#include <list>
#include <map>
#include <mutex>

namespace veloxa {

struct AtForkList {
  struct Task {
    const void* handle;
    std::function<bool()> prepare;  // false: cannot prepare safely now, retry
    std::function<void()> parent;
    std::function<void()> child;
  };

  static AtForkList& instance();

  // The fork hooks; the list mutex is held from prepare to parent or child.
  static void prepare() noexcept;
  static void parent() noexcept;
  static void child() noexcept;

  std::mutex mutex;
  std::list<Task> tasks;
  std::map<const void*, std::list<Task>::iterator> index;
};

struct AtFork {
  // Installs the hooks once per process.
  static void init();
  // Appends a task; a non-null handle may be registered once.
  static void registerHandler(const void* handle, std::function<bool()> prepare,
                              std::function<void()> parent, std::function<void()> child);
  // Removes the task with this handle; null does nothing.
  static void unregisterHandler(const void* handle);
};

}  // namespace veloxa
