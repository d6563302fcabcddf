// A thread pool made before main and joined by a static destructor, as an
// embedding program may keep one. Its thread decoded with the module (so its
// str caches hold references) and exits only once exit() has begun, while
// the program's objects of static storage are being destroyed; its exit
// hands those references to the module. That must not crash, whether the
// program finalized the interpreter before returning ("finalize") or left
// it running.
//
// Usage: exit_time_thread <package dir> [finalize]
#include <Python.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "embedded_test.hpp"

namespace {

class Pool {
 public:
  Pool() : worker_([this] { serve(); }) {}
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// Runs `task` on the pool's thread and waits for it.
  void run(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    task_ = std::move(task);
    wake_.notify_all();
    wake_.wait(lock, [this] { return !task_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || task_; });
      if (quit_) return;
      task_();
      task_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> task_;
  bool quit_ = false;
  std::thread worker_;  // last: it starts once the members above exist
};

// Made before main, so destroyed after everything the module made at import.
Pool pool;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) qx::embedded::fail("usage: exit_time_thread <package dir> [finalize]");
  const bool finalize = argc > 2 && std::strcmp(argv[2], "finalize") == 0;
  qx::embedded::Decoder decoder(argv[1]);
  PyThreadState* main_state = PyEval_SaveThread();
  pool.run([&decoder] { decoder.decode(); });
  // A thread that decodes and ends now: its exit parks its references in
  // the module's release pool, where nothing releases them before exit().
  std::thread([&decoder] { decoder.decode(); }).join();
  if (finalize) {
    PyEval_RestoreThread(main_state);
    decoder.clear();
    if (Py_FinalizeEx() != 0) qx::embedded::fail("Py_FinalizeEx");
  }
  return 0;
}
