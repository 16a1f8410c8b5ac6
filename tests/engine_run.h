#pragma once
// A run's context for the tests of the engine's steps: its text kept in a string, every
// warning passed.

#include <memory>
#include <string>

#include "engine/engine.h"

// Keeps the text of a run.
class TextKeeper final : public engine::Observer {
 public:
  void Text(const char* bytes, size_t count) override { text.append(bytes, count); }
  std::string text;
};

// Passes every warning.
class YesAsker final : public engine::Asker {
 public:
  bool ContinueAnyway() override { return true; }
};

// A context of type `Context` (Run12, Run6) with its observer, asker and outcome.
template <typename Context>
struct TestRun {
  TextKeeper observer;
  YesAsker asker;
  engine::RunOutcome outcome;
  std::unique_ptr<Context> run = std::make_unique<Context>(engine::RunIo{&observer, &asker}, outcome);

  // The text since the last call.
  std::string TakeText() {
    std::string text;
    text.swap(observer.text);
    return text;
  }
};
