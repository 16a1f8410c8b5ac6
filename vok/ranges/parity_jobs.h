#pragma once
// The Reed-Solomon parity of a job's range in vok's checks and repairs: a check judges the
// parity beside the Vok file, and a repair that the Vok file alone leaves short rebuilds the
// pieces the parity covers, alternating with the Vok file while either gets further.

#include <cstdint>
#include <string>
#include <vector>

#include "vok/ranges/job_files.h"
#include "vok/ranges/jobs.h"

// The verdict of a verification (or a detection, which only ever adds ProtectionDamaged) whose
// Vok layer found `vokVerdict`, with the range's parity judged beside it: a damaged or missing
// parity turns Intact into ProtectionDamaged; BeyondRepair of the Vok layer becomes Damaged when
// the parity rebuilds every piece that one repair by the Vok file leaves wrong. The job has a
// parity file. `alternationMayHelp` is set when the verdict is BeyondRepair although the parity
// rebuilds some of those pieces: the layers taking turns, as a repair has them, may still get further.
JobVerdict JudgeCheckWithParity(const JobRequest& job, const JobPaths& paths, JobSignals signals, JobVerdict vokVerdict,
                                bool& alternationMayHelp);

// The answer for a range whose Vok file cannot be used and whose digest says it rotted: Damaged
// when its parity alone rebuilds every piece that differs, BeyondRepair otherwise, Failed when
// the range cannot be read. The job has a parity file.
JobAnswer JudgeRangeByParity(const JobRequest& job, const JobPaths& paths, JobSignals signals);

// Goes on with a copy repair whose output (at paths.output, committed, with the piece
// checksums `outputSums` and the digest `outputDigest`) does not have the recorded digest: the
// parity rebuilds what it can, the Vok file repairs the result again, and so on while either
// gets further. Answers Intact only when the output at paths.output has the recorded digest, else BeyondRepair,
// or Failed on a failure. The job has a parity file.
JobAnswer RepairWithParity(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                           std::vector<uint32_t> outputSums, std::string outputDigest);

// A copy repair by the parity alone, for a range whose Vok file cannot be used: the range is
// copied to paths.output and its pieces rebuilt there. Answers as RepairWithParity.
JobAnswer RepairByParityAlone(const JobRequest& job, const JobPaths& paths, JobSignals signals);

// Whether the parity rebuilds any piece of the job's range after a repair whose output had
// the piece checksums `sums`: what decides whether a repair in place is worth a copy of the
// range. The job has a parity file.
bool ParityRebuildsSome(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                        const std::vector<uint32_t>& sums);

// The answer of a repair in place from a copy of its range that both layers repaired (at
// `repairedCopy`): the blocks of `blockSize` where the copy differs from the range go to
// paths.output (see RebuiltBlock), and the answer is Intact with their count, once the copy's
// digest is proven again; BeyondRepair when it is not, Failed on a failure.
JobAnswer RebuiltBlocksOfCopy(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                              const std::string& repairedCopy, uint32_t blockSize);
