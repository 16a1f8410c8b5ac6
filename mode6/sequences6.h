#pragma once
// The three jobs of Vok32wo.

// Names used when the command line leaves the Vok file of a build or the FixedFile out.
inline constexpr char kDefaultEccFile6[] = "Tessark.Vok";
inline constexpr char kDefaultFixedFile6[] = "VokDone.Fix";

// Option B: reads the HostFile (argument 2) once and writes its Vok file (argument 3).
void BuildVok6();

// Option R: checks the Vok file (argument 3, no default) and the HostFile (argument 2),
// repairs every chunk into the FixedFile (argument 4) and reports the verdict.
void RepairVok6();

// Option V: checks the HostFile (argument 2) against the Vok file (argument 3, no default)
// as R would, repairing in memory only; asks nothing and writes no file. Prints the verdict
// line and returns its exit code (0 intact, 2 repairable, 3 beyond repair).
int VerifyVok6();
