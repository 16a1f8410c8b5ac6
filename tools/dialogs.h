#pragma once
// The questions a tool's run may ask at the console, each answered by single keys.

#include "engine/core/bounded_string.h"
#include "engine/engine.h"

// Asks whether to go on after a warning: true on "Yes" (Y or Enter), false after "No" (N or
// Esc, or the end of input).
bool AskContinue();

// The answers to the overwrite question.
enum class OverwriteAnswer { Replace, Rename, Quit };

// Asks whether the existing file may be replaced; prints "Yes" or "No" for those answers and
// nothing for "Quit" (Q, Esc, or the end of input). "No" is accepted only when `offerNo` is set.
OverwriteAnswer AskOverwrite(const char* name, bool offerNo);

// After "No": asks for another name and returns the typed line.
Str255 ReadNewName();

// When a key was pressed during the run, consumes it, says so and waits for one more key.
void PauseOnKey();

// The console's answers to the engine's questions.
class ConsoleAsker final : public engine::Asker {
 public:
  bool ContinueAnyway() override { return AskContinue(); }
  void PauseIfAsked() override { PauseOnKey(); }
};
