// RsFileObject::from_path of a file in the page cache (4 KiB and 1 MiB),
// beside a bare open/fstat/read/close into a malloc'ed buffer for scale; the
// kind guess from a file name; to_tdo's ITP body written.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qx/objects/file_object.hpp"

namespace {

const std::string& file_of(std::int64_t size) {
  // Each path joins the process id and size, so two runs at once do not write the same file. The
  // content is "line i" rows cut to exactly n bytes.
  static const auto make = [](std::int64_t n) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("qx-file-bench-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(n) + ".txt"))
            .string();
    std::string content;
    for (std::size_t i = 0; content.size() < static_cast<std::size_t>(n); ++i) content += "line " + std::to_string(i) + "\n";
    content.resize(static_cast<std::size_t>(n));
    // The temporary stream flushes and closes at the end of this statement, so the file is
    // complete before anyone reads it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  static const std::string kSmall = make(4096);
  static const std::string kLarge = make(1 << 20);
  // This initializer runs once and registers removal of both files at exit. kCleanup exists only
  // to carry that one-time call.
  static const int kCleanup = std::atexit([] {
    std::filesystem::remove(kSmall);
    std::filesystem::remove(kLarge);
  });
  (void)kCleanup;
  // Any size other than 4096 gets the 1 MiB file.
  return size == 4096 ? kSmall : kLarge;
}

void BM_FromPath(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  for (auto _ : state) {
    auto file = qx::RsFileObject::from_path(path);
    if (!file) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(file);
  }
  // The byte rate uses the file size passed as the argument.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FromPath)->Arg(4096)->Arg(1 << 20);

// The floor: the same system calls, the size trusted, no probe read.
void BM_BareRead(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info{};
    ::fstat(fd, &info);
    auto* buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(info.st_size)));
    // One read call of the whole stat size, with its result kept from the optimizer.
    benchmark::DoNotOptimize(::read(fd, buffer, static_cast<std::size_t>(info.st_size)));
    ::close(fd);
    std::free(buffer);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareRead)->Arg(4096)->Arg(1 << 20);

void BM_KindOfFileName(benchmark::State& state) {
  for (auto _ : state) {
    // Two names per pass, one with an upper-case extension and one with two dot-separated
    // suffixes, so each timing covers two guesses.
    benchmark::DoNotOptimize(qx::kind_of_file_name("quarterly-report.PDF"));
    benchmark::DoNotOptimize(qx::kind_of_file_name("archive.tar.gz"));
  }
}
BENCHMARK(BM_KindOfFileName);

void BM_ToTdoSerialize(benchmark::State& state) {
  // The 4 KiB file is read once before timing. Each pass builds the TDO and serializes it.
  auto file = qx::RsFileObject::from_path(file_of(4096));
  for (auto _ : state) {
    auto bytes = file->to_tdo().serialize();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ToTdoSerialize);

}  // namespace
