// The harness's runner: finds each benchmark's iteration count, runs it and prints the
// figures as Google Benchmark's console and CSV reports do.

#include "benchmark/benchmark.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace benchmark {

namespace {

struct Entry {
  std::string name;
  std::function<void(State&)> run;
};

// The list is a local static, so it is built on first use: registrations run as static
// initializers, possibly before any namespace-scope object of this file would be ready.
std::vector<Entry>& Entries() {
  static std::vector<Entry> entries;
  return entries;
}

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A counter's value as its flags make it: per second, per iteration, inverted.
double CounterValue(const Counter& counter, int64_t iterations, double seconds) {
  double value = counter.value;
  // The order matters: scale by iterations, divide by time, and invert last. For cycles per byte,
  // 1000 bytes at 2 GHz give a value of 5e-7; 1000 iterations make it 5e-4, a run of 0.001 s makes
  // it 0.5, and inverting gives 2.
  if (counter.flags & Counter::kIsIterationInvariant) value *= static_cast<double>(iterations);
  if (counter.flags & Counter::kIsRate) value /= seconds;
  if (counter.flags & Counter::kInvert) value = 1 / value;
  return value;
}

// Rates as Google Benchmark's console shows them: 1.5G/s, with 1024 as the step.
std::string HumanRate(double perSecond) {
  const char* units[] = {"", "k", "M", "G", "T"};
  size_t unit = 0;
  // Stops at the last unit, so larger rates keep growing in T. For example 1536 becomes "1.5k/s".
  while (perSecond >= 1024 && unit + 1 < std::size(units)) {
    perSecond /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.4g%s/s", perSecond, units[unit]);
  return text;
}

}  // namespace

void State::StartClock() { startNanoseconds_ = NowNanoseconds(); }
// Called by the iterator's comparison once no iterations are left. A benchmark that never enters
// its loop leaves the elapsed time at its initial -1.
void State::StopClock() { elapsedNanoseconds_ = NowNanoseconds() - startNanoseconds_; }

// Runs each benchmark with more iterations until a run lasts the minimum time.
struct Runner {
  double minimumSeconds = 0.5;
  bool csv = false;

  void Run(const Entry& entry) const {
    int64_t iterations = 1;
    for (;;) {
      // Each attempt gets a fresh State, so counters, byte totals and errors of a shorter run
      // don't leak into the reported one. The benchmark's own setup runs again as well.
      State state(iterations);
      entry.run(state);
      // A skipped benchmark would fail the same way at any length, so the first error ends it,
      // reported with a time of 0.
      if (!state.error_.empty()) {
        Report(entry.name, state, 0);
        return;
      }
      // Raising the time to at least 1 ns keeps the divisions below finite when the clock did not
      // advance or the loop never ran.
      const double seconds = static_cast<double>(std::max<int64_t>(state.elapsedNanoseconds_, 1)) / 1e9;
      if (seconds >= minimumSeconds || iterations >= 1'000'000'000) {
        Report(entry.name, state, seconds);
        return;
      }
      // Aim 40% past the minimum, growing at most tenfold per step, as Google Benchmark does.
      const double factor = std::min(10.0, std::max(1.0, 1.4 * minimumSeconds / seconds));
      // With a minimum of 0.5 s, 100 iterations that took 0.2 s give a factor of 3.5 and so 350
      // iterations next. The `iterations + 1` guarantees progress where truncation would not: 1
      // iteration of 0.4 s has factor 1.75, which truncates back to 1, so 2 is taken.
      iterations = std::max(iterations + 1, static_cast<int64_t>(static_cast<double>(iterations) * factor));
    }
  }

  void Report(const std::string& name, const State& state, double seconds) const {
    const double nanosecondsPerIteration = seconds * 1e9 / static_cast<double>(state.iterations_);
    const double bytesPerSecond = seconds > 0 ? static_cast<double>(state.bytesProcessed_) / seconds : 0;
    if (csv) {
      // Google Benchmark's CSV columns; the time is the wall clock's in both time columns.
      std::printf("\"%s\",%lld,%.6g,%.6g,ns,", name.c_str(), static_cast<long long>(state.iterations_),
                  nanosecondsPerIteration, nanosecondsPerIteration);
      if (state.bytesProcessed_ > 0) std::printf("%.10g", bytesPerSecond);
      // The commas close the bytes column and leave items_per_second and label empty. Counters
      // have no column in this format, so only the console shows them.
      std::printf(",,,%s,\"%s\"\n", state.error_.empty() ? "" : "true", state.error_.c_str());
    } else if (!state.error_.empty()) {
      std::printf("%-40s ERROR OCCURRED: '%s'\n", name.c_str(), state.error_.c_str());
    } else {
      std::printf("%-40s %12.0f ns %12lld", name.c_str(), nanosecondsPerIteration,
                  static_cast<long long>(state.iterations_));
      if (state.bytesProcessed_ > 0) std::printf(" bytes_per_second=%s", HumanRate(bytesPerSecond).c_str());
      for (const auto& [counterName, counter] : state.counters) {
        std::printf(" %s=%.4g", counterName.c_str(), CounterValue(counter, state.iterations_, seconds));
      }
      std::printf("\n");
    }
    // Flushed after each benchmark, so that results show up as they are finished even when the
    // output is a pipe or file.
    std::fflush(stdout);
  }
};

namespace internal {

// Called from the initializers that the BENCHMARK macros define, so the list is filled before main
// reads it.
int Register(std::string name, std::function<void(State&)> run) {
  Entries().push_back({std::move(name), std::move(run)});
  return 0;
}

}  // namespace internal

}  // namespace benchmark

int main(int argc, char** argv) {
  benchmark::Runner runner;
  std::regex filter(".*");
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Returns the text after `option` when the argument starts with it, otherwise null; the
    // option's name includes its "=".
    const auto value = [&](const char* option) -> const char* {
      const size_t length = std::strlen(option);
      return argument.compare(0, length, option) == 0 ? argv[i] + length : nullptr;
    };
    if (const char* text = value("--benchmark_filter=")) {
      filter = std::regex(text);
    } else if (const char* seconds = value("--benchmark_min_time=")) {
      runner.minimumSeconds = std::atof(seconds);
    } else if (const char* format = value("--benchmark_format=")) {
      // Any value other than "csv" selects the console format.
      runner.csv = std::strcmp(format, "csv") == 0;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--benchmark_filter=REGEX] [--benchmark_min_time=SECONDS] "
                   "[--benchmark_format=console|csv]\n",
                   argv[0]);
      return 1;
    }
  }
  if (runner.csv) {
    std::printf("name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,"
                "error_occurred,error_message\n");
  }
  for (const auto& entry : benchmark::Entries()) {
    // The expression may match anywhere in the name, so "Parity" selects BM_Parity12; anchor it
    // with ^ and $ for an exact name.
    if (std::regex_search(entry.name, filter)) runner.Run(entry);
  }
  return 0;
}
