// Command figures: read_range through the dispatcher beside a plain pread of the same
// ranges (throughput, p50/p99 latency, 1 and 8 calls in flight); spawn-to-result time of
// a trivial launcher; time from cancel_job until the tool's process tree is gone.
// Usage: lumivex_commands_bench [--file-mb N] [FOLDER]  (a file of N MiB, 1024 by default,
// in FOLDER, by default the system's temporary folder)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "runner/run_python.hpp"
#include "runner/tool_environment.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumivex::commands::Answer;
using lumivex::commands::Dispatcher;
using lumivex::commands::Json;

namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
// Also the smallest file main() accepts, as a range has to fit into the file.
constexpr std::uint64_t LARGEST_RANGE = 16 * MIB;

// Throughput comes from the wall time of the whole run, latency from single calls. With 8 calls in
// flight one cannot be worked out from the other. A megabyte here is 10^6 bytes.
struct Figures {
  double mb_per_s;
  double p50_us;
  double p99_us;
};

// Takes a copy because it sorts. The index is cut down, not interpolated: for 20 values and p =
// 0.99 it is 0.99 * 19 = 18.81, so 18, the second largest. The list must not be empty, or size() -
// 1 wraps round.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Runs `calls` operations from `in_flight` threads; op(i) does call i.
template <class Op>
Figures measure(std::size_t calls, std::size_t in_flight, std::uint64_t bytes_per_call, Op op) {
  // Sized in advance with one slot per call, so the threads write to different elements and need
  // no lock.
  std::vector<double> latency(calls);
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < in_flight; ++t)
    threads.emplace_back([&] {
      // next++ hands each index to exactly one thread; a faster thread simply takes more calls.
      // Each thread stops at its first index past the end.
      for (std::size_t i; (i = next++) < calls;) {
        const auto begin = Clock::now();
        op(i);
        latency[i] = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
      }
    });
  // The threads hold references to the locals here, and latency is complete only after the last
  // join.
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(calls * bytes_per_call) / seconds / 1e6, percentile(latency, 0.5),
          percentile(latency, 0.99)};
}

// Both ways read the same offsets with the same number of threads, so a row differs only in the
// path taken. file_bytes must be at least LARGEST_RANGE, otherwise the subtraction for the offsets
// wraps round.
void read_range_figures(const fs::path& file, std::uint64_t file_bytes) {
  Dispatcher dispatcher;
  // One descriptor serves all threads: pread takes its offset as an argument and leaves the file
  // position alone.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::printf("read_range vs pread, %llu MiB file in the page cache\n",
              static_cast<unsigned long long>(file_bytes / MIB));
  std::printf("%8s %9s | %12s %10s %10s | %12s %10s %10s\n", "range", "in flight", "cmd MB/s", "p50 us",
              "p99 us", "pread MB/s", "p50 us", "p99 us");
  // For a file of 1024 MiB this makes 20,000 calls at 4 KiB and 64 KiB (the upper limit), 4096 at
  // 1 MiB and 256 at 16 MiB.
  for (std::uint64_t size : {std::uint64_t{4} << 10, std::uint64_t{64} << 10, MIB, LARGEST_RANGE}) {
    // Four times the file's bytes in each case, within 8 to 20,000 calls.
    const std::size_t calls = static_cast<std::size_t>(std::clamp<std::uint64_t>(4 * file_bytes / size, 8, 20000));
    // A fixed seed per size gives the same offsets in every run with the same file size.
    std::mt19937_64 random(size);
    std::vector<std::uint64_t> offsets(calls);
    // Offsets are multiples of 4096, and the + 1 lets a range end exactly at the end of the file:
    // 1024 MiB with 16 MiB ranges gives 258049 possible starts, the last at 1008 MiB.
    for (auto& o : offsets) o = (random() % ((file_bytes - size) / 4096 + 1)) * 4096;
    for (std::size_t in_flight : {1, 8}) {
      const Figures cmd = measure(calls, in_flight, size, [&](std::size_t i) {
        // The callback refers to this local promise, so the operation must not return before get()
        // below has its answer. Waiting there also makes the latency cover the whole round trip.
        std::promise<Answer> done;
        auto answer = done.get_future();
        dispatcher.dispatch("read_range",
                            Json{{"path", file.string()}, {"begin", offsets[i]}, {"end", offsets[i] + size}},
                            [&done](Answer a) { done.set_value(std::move(a)); });
        // A failed or short answer ends the program, since it would otherwise count as a very fast
        // call.
        if (answer.get().bytes.size() != size) std::abort();
      });
      const Figures plain = measure(calls, in_flight, size, [&](std::size_t i) {
        // The buffer is allocated and zeroed inside the timed operation, so that cost is part of
        // the pread figures.
        std::vector<char> buf(size);
        if (::pread(fd, buf.data(), size, static_cast<off_t>(offsets[i])) != static_cast<ssize_t>(size)) std::abort();
      });
      std::printf("%7lluK %9zu | %12.0f %10.1f %10.1f | %12.0f %10.1f %10.1f\n",
                  static_cast<unsigned long long>(size >> 10), in_flight, cmd.mb_per_s, cmd.p50_us, cmd.p99_us,
                  plain.mb_per_s, plain.p50_us, plain.p99_us);
    }
  }
  ::close(fd);
}

// Measures with two small scripts written to the work folder, which takes the place of the
// environment's tools folder so that they are found by name.
void tool_figures(const fs::path& work) {
  lumivex::runner::ToolEnvironment env = lumivex::runner::find_environment();
  env.tools = work;
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before it is run.
  std::ofstream(work / "trivial.py") << "print('{\"ok\": true}')\n";
  // Parent and child both sleep for 60 s, far longer than a round lasts, so it is the cancelling
  // that ends them.
  std::ofstream(work / "tree.py") << "import subprocess, sys, time\n"
                                     "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
                                     "print('started', flush=True)\ntime.sleep(60)\n";
  std::vector<double> spawn;
  for (int i = 0; i < 20; ++i) {
    const auto begin = Clock::now();
    if (!lumivex::runner::run_python_in(env, "trivial.py", {}, {}).ok()) std::abort();
    spawn.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::printf("\nspawn to result (trivial launcher, %s): p50 %.1f ms, p99 %.1f ms\n", env.python.c_str(),
              percentile(spawn, 0.5), percentile(spawn, 0.99));

  std::vector<double> cancel;
  for (int i = 0; i < 10; ++i) {
    // run_python_in() returns only with the run's result, so it needs a thread of its own while
    // this one cancels.
    auto run = std::async(std::launch::async, [&] { return lumivex::runner::run_python_in(env, "tree.py", {}, {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the grandchild is up
    const auto begin = Clock::now();
    lumivex::runner::cancel_job();  // returns once no process of the tree is alive
    cancel.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    // Waiting here keeps the rounds apart: the next run starts only after this one has returned.
    static_cast<void>(run.get());  // a cancelled run: its outcome is no figure
  }
  // With ten values p99 would be index 8 and miss the slowest, so the maximum (index 9) is
  // printed.
  std::printf("cancel_job to tree gone (interpreter + grandchild): p50 %.2f ms, max %.2f ms\n",
              percentile(cancel, 0.5), percentile(cancel, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t file_mib = 1024;
  fs::path folder = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Text that is no number becomes 0 here and is turned away by the size check below.
    if (arg == "--file-mb" && i + 1 < argc) file_mib = std::strtoull(argv[++i], nullptr, 10);
    else folder = arg;
  }
  if (file_mib * MIB < LARGEST_RANGE) {
    std::fprintf(stderr, "commands_bench: the file must hold the largest range, %llu MiB\n",
                 static_cast<unsigned long long>(LARGEST_RANGE / MIB));
    return 2;
  }
  const fs::path work = folder / "lumivex-commands-bench";
  fs::create_directories(work);
  const fs::path file = work / "ranges.bin";
  {
    // One random block is written again and again, which saves generating the whole file; the
    // reads do not depend on its content.
    std::vector<char> block(MIB);
    std::mt19937 random(7);
    for (auto& c : block) c = static_cast<char>(random());
    // The block around the stream closes and flushes the file before the first read.
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t i = 0; i < file_mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  read_range_figures(file, file_mib * MIB);
  tool_figures(work);
  fs::remove_all(work);
}
