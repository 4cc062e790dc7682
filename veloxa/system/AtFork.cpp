/*
 * Keeps one list of callbacks and hooks it into pthread_atfork: prepare callbacks run newest first
 * before a fork, parent or child callbacks oldest first after it. prepare() takes the list mutex
 * and parent() and child() each release it in their own process, so the list cannot change during
 * a fork.
 */
#include <veloxa/system/AtFork.h>

#include <pthread.h>

#include <stdexcept>
#include <system_error>

namespace veloxa {

AtForkList& AtForkList::instance() {
  static AtForkList* const list = new AtForkList();  // never destroyed
  return *list;
}

void AtForkList::prepare() noexcept {
  auto& self = instance();
  self.mutex.lock();
  while (true) {
    // One refusal undoes the pass and starts again from the newest task, so a prepare callback may
    // run several times per fork. With A, B, C registered and B refusing, C's parent callback
    // runs, then C is prepared again.
    bool restart = false;
    for (auto task = self.tasks.rbegin(); task != self.tasks.rend(); ++task) {
      if (!task->prepare || task->prepare()) continue;
      // Undo the prepares that succeeded in this pass, newest first.
      for (auto undo = self.tasks.rbegin(); undo != task; ++undo) {
        if (undo->prepare && undo->parent) undo->parent();
      }
      restart = true;
      break;
    }
    if (!restart) return;
  }
}

void AtForkList::parent() noexcept {
  auto& self = instance();
  for (auto& task : self.tasks) {
    if (task.parent) task.parent();
  }
  self.mutex.unlock();
}

void AtForkList::child() noexcept {
  auto& self = instance();
  for (auto& task : self.tasks) {
    if (task.child) task.child();
  }
  self.mutex.unlock();
}

void AtFork::init() {
  // If the lambda throws, the static stays uninitialized and the next call tries again.
  static const bool installed = [] {
    AtForkList::instance();
    int r = ::pthread_atfork(&AtForkList::prepare, &AtForkList::parent, &AtForkList::child);
    if (r != 0) throw std::system_error(r, std::generic_category(), "pthread_atfork failed");
    return true;
  }();
  (void)installed;
}

void AtFork::registerHandler(const void* handle, std::function<bool()> prepare,
                             std::function<void()> parent, std::function<void()> child) {
  init();
  auto& list = AtForkList::instance();
  // A fork callback must not register or unregister: its thread already holds this mutex.
  std::lock_guard<std::mutex> lock(list.mutex);
  if (handle && list.index.count(handle)) throw std::invalid_argument("at-fork: append: duplicate");
  auto it = list.tasks.insert(list.tasks.end(),
                              AtForkList::Task{handle, std::move(prepare), std::move(parent),
                                               std::move(child)});
  // List iterators stay valid while other tasks come and go, so the index can keep them. A task
  // with a null handle is not indexed and cannot be removed.
  if (handle) list.index.emplace(handle, it);
}

void AtFork::unregisterHandler(const void* handle) {
  if (!handle) return;
  auto& list = AtForkList::instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  auto found = list.index.find(handle);
  if (found == list.index.end()) throw std::out_of_range("at-fork: remove: missing");
  list.tasks.erase(found->second);
  list.index.erase(found);
}

namespace {
[[maybe_unused]] const bool atForkInstalledAtStartup = (AtFork::init(), true);
}  // namespace

}  // namespace veloxa
