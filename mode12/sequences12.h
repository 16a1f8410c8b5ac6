#pragma once
// The three jobs of Vok32w.

// Names used when the command line leaves the Vok file or the FixedFile out.
inline constexpr char kDefaultEccFile12[] = "ECC.Vok";
inline constexpr char kDefaultFixedFile12[] = "Fixed.DAT";

// Option B: reads the HostFile (argument 2) once and writes its Vok file (argument 3).
void BuildVok12();

// Option R: checks the Vok file (argument 3) and the HostFile (argument 2), repairs every
// chunk into the FixedFile (argument 4) and reports the verdict.
void RepairVok12();

// Option V: checks the HostFile (argument 2) against the Vok file (argument 3) as R would,
// repairing in memory only; asks nothing and writes no file. Prints the verdict line and
// returns its exit code (0 intact, 2 repairable, 3 beyond repair).
int VerifyVok12();
