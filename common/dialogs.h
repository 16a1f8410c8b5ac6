#pragma once
// The questions a run may ask, each answered by single keys.

#include "common/bounded_string.h"

// Asks whether to go on; returns on "Yes" (Y or Enter), ends the run with exit code 1
// after "No" (N or Esc, or the end of input).
void AskContinue();

// Asks whether the existing file (open in WriteFile) may be replaced. Returns false when
// it may; returns true after "No", with WriteFile closed and the typed name in `newName`;
// "Quit" (Q, Esc, or the end of input) ends the run with exit code 1. "No" is accepted
// only when `offerNo` is set.
bool AskOverwrite(const char* name, bool offerNo, Str255& newName);

// When a key was pressed during the run, consumes it, says so and waits for one more key.
void PauseOnKey();
