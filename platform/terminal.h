#pragma once
// What vok needs to know about its terminal.

// True when standard error is a terminal (progress lines go there only then).
bool StandardErrorIsTerminal();

// Reads the width of standard error's terminal now and again whenever the terminal is resized,
// for TerminalColumns to give.
void WatchTerminalWidth();

// The width in columns of standard error's terminal as last read (on Windows, the console
// window's, read at each call); 0 when it is no terminal or does not say.
int TerminalColumns();
