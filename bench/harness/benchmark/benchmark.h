#pragma once
// The part of Google Benchmark's interface that the kernel benchmarks use, for builds that
// have no Google Benchmark: Debian ships none for Windows, so the cross-built benchmarks
// that run under Wine link this harness instead. A Linux build can take it too
// (VOK_BENCH_OWN_HARNESS), so that both systems' kernels are timed by the same loop.
//
// Each benchmark runs a growing number of iterations until one run lasts the minimum time,
// timed by the monotonic wall clock; rates are per second of that clock.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace benchmark {

// A figure a benchmark reports beside its time, with Google Benchmark's flags for turning
// it into a rate.
class Counter {
 public:
  enum Flags : unsigned {
    kDefaults = 0,
    kIsRate = 1u << 0,
    kIsIterationInvariant = 1u << 2,
    kIsIterationInvariantRate = kIsRate | kIsIterationInvariant,
    kInvert = 1u << 31,
  };

  Counter(double initialValue = 0, unsigned counterFlags = kDefaults) : value(initialValue), flags(counterFlags) {}

  double value;
  unsigned flags;
};

// One run of a benchmark: the loop the benchmark iterates over, and what it reports.
class State {
 public:
  explicit State(int64_t iterations) : iterations_(iterations) {}

  // The iterator of `for (auto _ : state)`: counts down the run's iterations; the clock
  // runs from the loop's start to its end only, not over the benchmark's preparations.
  class Iterator {
   public:
    // What the loop variable holds: nothing, and a type whose variables may go unused.
    struct [[gnu::unused]] Value {};

    Iterator(State* state, int64_t left) : state_(state), left_(left) {}
    Value operator*() const { return {}; }
    Iterator& operator++() {
      --left_;
      return *this;
    }
    bool operator!=(const Iterator&) {
      if (left_ > 0) return true;
      if (state_ != nullptr) state_->StopClock();
      return false;
    }

   private:
    State* state_;
    int64_t left_;
  };
  Iterator begin() {
    StartClock();
    return Iterator(this, iterations_);
  }
  Iterator end() { return Iterator(nullptr, 0); }

  // The number of iterations of this run.
  int64_t iterations() const { return iterations_; }
  // Bytes the whole run processed, which the report turns into bytes per second.
  void SetBytesProcessed(int64_t bytes) { bytesProcessed_ = bytes; }
  // Ends the benchmark with `message` in place of its figures.
  void SkipWithError(const char* message) { error_ = message; }

  std::map<std::string, Counter> counters;

 private:
  friend struct Runner;
  void StartClock();
  void StopClock();

  int64_t iterations_;
  int64_t bytesProcessed_ = 0;
  std::string error_;
  int64_t startNanoseconds_ = 0;
  int64_t elapsedNanoseconds_ = -1;
};

// Keeps `value` from being optimized away: the compiler must assume it is read.
template <typename T>
inline void DoNotOptimize(T&& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

namespace internal {
// Adds a benchmark under `name`; returns a value so that registration can run at start.
int Register(std::string name, std::function<void(State&)> run);
}  // namespace internal

}  // namespace benchmark

#define VOK_BENCH_CONCAT2(a, b) a##b
#define VOK_BENCH_CONCAT(a, b) VOK_BENCH_CONCAT2(a, b)
#define BENCHMARK(function) \
  [[maybe_unused]] static const int VOK_BENCH_CONCAT(registered_, __LINE__) = ::benchmark::internal::Register(#function, function)
#define BENCHMARK_CAPTURE(function, label, ...)                                                  \
  [[maybe_unused]] static const int VOK_BENCH_CONCAT(registered_, __LINE__) =                    \
      ::benchmark::internal::Register(#function "/" #label,                                      \
                                      [](::benchmark::State& state) { function(state, __VA_ARGS__); })
