#pragma once
// The exit codes of the tools' V beside the 0 and 1 of every job, as the engine's outcomes
// give them.

inline constexpr int kExitIntact = 0;
inline constexpr int kExitRepairable = 2;
inline constexpr int kExitBeyondRepair = 3;
// The HostFile matches, but its Vok file failed its own check: the protection is gone.
inline constexpr int kExitVokFileDamaged = 4;
