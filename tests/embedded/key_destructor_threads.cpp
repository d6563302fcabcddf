// Threads whose only call into the module comes from a pthread key
// destructor. glibc runs those after a thread's C++ thread_local
// destructors, so the per-thread storage the call makes is past the usual
// way of freeing it; it must be freed all the same. Resident memory after
// 2,000 such threads (a few at a time) stays close to what it was after a
// warm-up: a leak of that storage (about 68 KB a thread) would add over
// 130 MiB.
//
// Usage: key_destructor_threads <package dir>
#include <Python.h>
#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "embedded_test.hpp"

namespace {

const qx::embedded::Decoder* decoder = nullptr;

void decode_at_key_destruction(void*) { decoder->decode(); }

// glibc calls key destructors in key order: the first key is made before the
// module's own (made at import), the second after it.
std::array<pthread_key_t, 2> keys{};

void make_key(pthread_key_t& key) {
  if (pthread_key_create(&key, &decode_at_key_destruction) != 0) qx::embedded::fail("pthread_key_create");
}

// Threads that set a key and end, `at_once` at a time.
void run_threads(int count, int at_once) {
  for (int started = 0; started < count; started += at_once) {
    std::array<std::thread, 8> threads;
    for (int i = 0; i < at_once; ++i) {
      const pthread_key_t key = keys[static_cast<std::size_t>(started + i) % keys.size()];
      threads[static_cast<std::size_t>(i)] = std::thread([key] { pthread_setspecific(key, &keys); });
    }
    for (int i = 0; i < at_once; ++i) threads[static_cast<std::size_t>(i)].join();
  }
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  qx::embedded::fail("no VmRSS in /proc/self/status");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) qx::embedded::fail("usage: key_destructor_threads <package dir>");
  make_key(keys[0]);
  qx::embedded::Decoder made(argv[1]);
  decoder = &made;
  make_key(keys[1]);
  PyEval_SaveThread();
  constexpr int kAtOnce = 4;
  run_threads(200, kAtOnce);
  const long before = resident_kib();
  run_threads(2000, kAtOnce);
  const long after = resident_kib();
  std::printf("resident: %ld KiB after the warm-up, %ld KiB after 2,000 more threads\n", before, after);
  std::fflush(stdout);
  if (after - before > 16 * 1024) qx::embedded::fail("resident memory grew by more than 16 MiB");
  return 0;
}
