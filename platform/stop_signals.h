#pragma once
// Asking a run to stop: SIGINT and SIGTERM (Ctrl+C, Ctrl+Break and the close of the console on
// Windows) set a flag that the run looks at; a second one ends the process at once, as usual.

// Installs the handlers; once per process, before any thread starts.
void InstallStopSignals();

// True once a stop was asked for.
bool StopSignalled();

// The exit code of a run that stopped on a signal (128 + SIGINT's number where it has one).
int StoppedExitCode();
