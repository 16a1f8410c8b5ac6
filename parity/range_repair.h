#pragma once
// Rebuilds the pieces of a range that fail their checksums from the range's parity file: the
// parity is read and checked, each stripe with no more erased pieces than parity pieces gets a
// plan, and one pass over the range feeds every plan its survivors.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parity/parity_file.h"
#include "parity/stripe_code.h"

namespace parity {

// Bytes read at absolute positions: a parity file, or the range being repaired.
class Readable {
 public:
  virtual ~Readable() = default;
  // Reads up to `count` bytes at `offset`: how many (fewer only at the end), or -1.
  virtual int64_t ReadAt(int64_t offset, void* buffer, int64_t count) = 0;
};

// The range being repaired, written where pieces are rebuilt.
class Rewritable : public Readable {
 public:
  // Writes `count` bytes at `offset`; false on a failure.
  virtual bool WriteAt(int64_t offset, const void* bytes, int64_t count) = 0;
};

// A parity file as read and checked.
struct LoadedParity {
  ParityHeader header;
  std::vector<uint32_t> sums;        // each data piece's checksum
  std::vector<bool> sumKnown;        // false where its group of the table is damaged
  std::vector<bool> recordSound;     // each parity record passed its checksum
  int64_t damagedRecords = 0;
  int64_t damagedSumGroups = 0;

  // True when no part of the file failed its checksum.
  bool Sound() const { return damagedRecords == 0 && damagedSumGroups == 0; }
};

// Reads the parity file of a range of `rangeLength` bytes and checks every part of it; false
// with `error` when its header is damaged, it does not describe that range, or it is cut short.
bool LoadParity(Readable& file, int64_t rangeLength, LoadedParity& parity, std::string& error);

// The checksum of every piece of `range` as it stands, read in one pass; false when a read failed.
bool ChecksumsOfRange(Readable& range, const Layout& layout, std::vector<uint32_t>& sums);

// What can be rebuilt: the erased pieces (a known checksum that differs) and each stripe's plan.
struct RebuildSchedule {
  std::vector<int64_t> erasedPieces;       // in order
  // One per stripe, null where nothing is to do. Stripes erased at the same positions (as a
  // burst leaves them, stripe after stripe) share one plan: one matrix inversion, not one each.
  std::vector<std::shared_ptr<const RebuildPlan>> plans;
  int64_t piecesRebuildable = 0;
  uint32_t stripesBeyond = 0;              // stripes with more erasures than parity pieces

  bool AllRebuildable() const { return stripesBeyond == 0; }
};

// The schedule for a range whose pieces have the checksums `current`.
RebuildSchedule ScheduleRebuild(const LoadedParity& parity, const StripeCode& code,
                                const std::vector<uint32_t>& current);

// Rebuilds the pieces `schedule` can rebuild, reading `range` once and the parity records of
// the stripes concerned, and writes them into `range`; how many it wrote, or -1 with `error`.
int64_t RebuildPieces(const LoadedParity& parity, const RebuildSchedule& schedule, Readable& parityFile,
                      Rewritable& range, std::string& error);

}  // namespace parity
