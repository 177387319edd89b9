// The entropy measure on files in the page cache, through count_file_bytes with each
// kernel forced, on one thread and on two (a helper pool of one thread, as the service's
// worker pool), each timed next to `cat FILE > /dev/null` of the same file in the same
// round. Rounds alternate over every file and setting; the median ratio to `cat` and its
// spread (lowest and highest) are printed, for the elapsed time and for the CPU time
// (user and system, all threads), which others' work on a shared machine disturbs less.
// bench/scanner/run.sh makes the files.
//
//   qmt_entropy_bench [--rounds N] FILE...     ratios to cat, per file and setting
//   qmt_entropy_bench --once FILE              one measure with the best setting, timed
//   qmt_entropy_bench --latency FILE           how long work posted to the pool waits
//                                              while the pool counts its share of FILE
//   qmt_entropy_bench --kernels [FILE]         kernel speeds in memory (no I/O), per second
//                                              of the counting thread's CPU time, which
//                                              others' work on the machine disturbs less
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "scanner/count_kernels.hpp"
#include "scanner/entropy.hpp"
#include "scanner/file_counting.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Cost {
  double elapsed;  // seconds
  double cpu;      // seconds of user and system time
};

double cpu_seconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// `cat path > /dev/null`, timed from the spawn to the exit.
Cost time_cat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"cat", path.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot run cat\n");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return {elapsed, cpu_seconds(usage)};
}

struct Setting {
  std::string name;
  qmt::CountKernel kernel;
  bool two_threads;
};

Cost time_measure(const std::string& path, const Setting& setting, asio::thread_pool& helper) {
  qmt::CountingOptions options;
  options.kernel = setting.kernel;
  if (setting.two_threads) options.pool = helper.get_executor();
  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  if (!qmt::count_file_bytes(path, options)) {
    std::fprintf(stderr, "%s could not be read\n", path.c_str());
    std::exit(1);
  }
  return {seconds_since(start), process_cpu_seconds() - cpu_before};
}

struct Summary {
  double median, low, high;
};

Summary summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

int compare_with_cat(const std::vector<std::string>& files, int rounds) {
  std::vector<Setting> settings;
  for (const auto kernel : qmt::kAllKernels) {
    if (!qmt::kernel_available(kernel)) continue;
    const std::string name = qmt::kernel_name(kernel);
    settings.push_back({name + ", 1 thread", kernel, false});
    settings.push_back({name + ", 2 threads", kernel, true});
  }
  asio::thread_pool helper(1);
  // [file][setting]: ratios to cat of the same round; cat_seconds[file]
  using Table = std::vector<std::vector<std::vector<double>>>;
  Table elapsed(files.size(), std::vector<std::vector<double>>(settings.size()));
  Table cpu = elapsed;
  std::vector<std::vector<double>> cat_seconds(files.size());
  for (const std::string& file : files) time_cat(file);  // into the page cache
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t f = 0; f < files.size(); ++f) {
      for (std::size_t s = 0; s < settings.size(); ++s) {
        const Cost cat = time_cat(files[f]);
        const Cost measure = time_measure(files[f], settings[s], helper);
        cat_seconds[f].push_back(cat.elapsed);
        elapsed[f][s].push_back(measure.elapsed / cat.elapsed);
        cpu[f][s].push_back(measure.cpu / cat.cpu);
      }
    }
  }
  std::printf("%-14s %-21s %28s %28s %9s\n", "", "", "elapsed / cat", "cpu time / cat", "");
  std::printf("%-14s %-21s %8s %8s %8s   %8s %8s %8s %9s\n", "file", "setting", "median", "lowest",
              "highest", "median", "lowest", "highest", "cat GB/s");
  for (std::size_t f = 0; f < files.size(); ++f) {
    const double gigabytes = static_cast<double>(std::filesystem::file_size(files[f])) / 1e9;
    const Summary cat = summarise(cat_seconds[f]);
    for (std::size_t s = 0; s < settings.size(); ++s) {
      const Summary e = summarise(elapsed[f][s]);
      const Summary c = summarise(cpu[f][s]);
      std::printf("%-14s %-21s %7.2fx %7.2fx %7.2fx   %7.2fx %7.2fx %7.2fx %9.2f\n",
                  std::filesystem::path(files[f]).filename().c_str(), settings[s].name.c_str(),
                  e.median, e.low, e.high, c.median, c.low, c.high, gigabytes / cat.median);
    }
  }
  return 0;
}

int measure_once(const std::string& path) {
  asio::thread_pool helper(1);
  qmt::CountingOptions options;
  options.pool = helper.get_executor();
  const auto start = Clock::now();
  const auto entropy = qmt::file_entropy(path, options);
  const double elapsed = seconds_since(start);
  if (!entropy) {
    std::fprintf(stderr, "%s could not be read\n", path.c_str());
    return 1;
  }
  std::printf("%s: %.3f s, entropy %.9f\n", std::filesystem::path(path).filename().c_str(), elapsed,
              *entropy);
  return 0;
}

// While the helper pool counts its share, another thread posts a probe to the pool every
// 250 µs and notes how long each waited to run: what a connection or the NATS client on
// the pool would wait.
int pool_latency(const std::string& path) {
  asio::thread_pool helper(1);
  std::atomic<bool> measuring{true};
  std::vector<double> waits;  // touched by the pool thread only, read after join
  std::thread prober([&] {
    while (measuring.load()) {
      const auto posted = Clock::now();
      asio::post(helper, [&waits, posted] { waits.push_back(seconds_since(posted) * 1e6); });
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  qmt::CountingOptions options;
  options.pool = helper.get_executor();
  const auto start = Clock::now();
  const bool counted = qmt::count_file_bytes(path, options).has_value();
  const double elapsed = seconds_since(start);
  measuring = false;
  prober.join();
  helper.join();
  if (!counted || waits.empty()) return 1;
  std::sort(waits.begin(), waits.end());
  std::printf(
      "%s: measured in %.3f s; %zu probes waited median %.0f us, 99th %.0f us, most %.0f us\n",
      std::filesystem::path(path).filename().c_str(), elapsed, waits.size(),
      waits[waits.size() / 2], waits[waits.size() * 99 / 100], waits.back());
  return 0;
}

// Each kernel on random bytes, on one repeated byte, and on the first 64 MiB of `sample`
// if given, all in memory and counted one read's worth at a time.
int kernel_speeds(const std::string& sample) {
  constexpr std::size_t kSize = 64 << 20;
  std::vector<unsigned char> random(kSize), uniform(kSize, 'A');
  std::mt19937_64 generator(1);
  for (unsigned char& byte : random) byte = static_cast<unsigned char>(generator());
  std::vector<std::pair<const char*, std::vector<unsigned char>>> inputs = {
      {"random", std::move(random)}, {"uniform", std::move(uniform)}};
  if (!sample.empty()) {
    std::ifstream in(sample, std::ios::binary);
    std::vector<unsigned char> bytes(kSize);
    in.read(reinterpret_cast<char*>(bytes.data()), kSize);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    inputs.emplace_back("sample", std::move(bytes));
  }
  for (const auto kernel : qmt::kAllKernels) {
    if (!qmt::kernel_available(kernel)) continue;
    for (const auto& [name, bytes] : inputs) {
      std::vector<double> speeds;
      for (int round = 0; round < 7; ++round) {
        qmt::ByteCounts counts{};
        const double start = thread_cpu_seconds();
        for (std::size_t at = 0; at < bytes.size(); at += qmt::kReadSize) {
          const std::size_t size = std::min(qmt::kReadSize, bytes.size() - at);
          qmt::count_bytes(kernel, std::span(bytes).subspan(at, size), counts);
        }
        speeds.push_back(static_cast<double>(bytes.size()) / (thread_cpu_seconds() - start) / 1e9);
      }
      const Summary s = summarise(speeds);
      std::printf("%-10s %-8s %6.2f GB/s (lowest %.2f, highest %.2f)\n", qmt::kernel_name(kernel),
                  name, s.median, s.low, s.high);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--kernels") return kernel_speeds(args.size() > 1 ? args[1] : "");
  if (args.size() == 2 && args[0] == "--once") return measure_once(args[1]);
  if (args.size() == 2 && args[0] == "--latency") return pool_latency(args[1]);
  int rounds = 5;
  if (args.size() >= 2 && args[0] == "--rounds") {
    rounds = std::max(1, std::atoi(args[1].c_str()));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fprintf(
        stderr,
        "usage: %s [--rounds N] FILE... | --once FILE | --latency FILE | --kernels [FILE]\n",
        argv[0]);
    return 2;
  }
  return compare_with_cat(args, rounds);
}
