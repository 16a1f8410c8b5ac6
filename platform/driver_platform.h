#pragma once
// The operating system's side of the start of a run, one implementation per platform
// (driver_posix.cpp, driver_windows.cpp).

// Readies the process before anything is printed, read or opened, so that console text,
// keys and file failures reach the run the way the file layer and the console expect;
// false when the process cannot be readied and the run must end with exit code 1.
bool PrepareProcess();
