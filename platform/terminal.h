#pragma once
// What vok needs to know about its terminal.

// True when standard error is a terminal (progress lines go there only then).
bool StandardErrorIsTerminal();
