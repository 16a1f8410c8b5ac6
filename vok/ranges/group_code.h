#pragma once
// The erasure code of one group of the tree layer: up to k data slots, each holding the content
// of one member (a file, or a segment of a large one), and m parity members over them, so that
// any m of the k + m members lost whole, or damaged at the same offsets, come back from the
// others. Byte i of every parity member is the code of byte i of every slot's content; a
// content shorter than the longest is padded with zeros, which are never stored, so a parity
// member is as long as the group's longest content, to the byte (no rounding up to pieces: a
// group of small files would otherwise pay up to a piece per parity member for nothing).
//
// Nothing here holds a whole member: callers feed contents and parity window by window (the
// same offsets of each), so memory is bounded by the window whatever the members' lengths.
// Adding a content to the parity is XOR in GF(2^8): adding the same bytes again takes them
// out, which is how a member leaves and how a replaced content goes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "parity/stripe_code.h"

// The most members of a group, data and parity together: the limit of GF(2^8).
inline constexpr uint32_t kWidestGroup = 255;

// The longest window one call takes: ISA-L counts lengths in an int.
inline constexpr size_t kLongestGroupWindow = size_t{1} << 30;

// What a call of the group code did.
enum class GroupStatus {
  kDone,
  kBadShape,         // k or m zero, or k + m beyond 255
  kNoSuchSlot,       // a slot beyond the group's k data slots, or a member beyond k + m
  kWindowMismatch,   // parity windows not m of one length, or bytes longer than the window
  kTooManyLost,      // more than m members lost
  kLostTwice,        // a lost member named twice
};

// Whether a group of `dataSlots` data slots and `parityMembers` parity members can be coded.
bool IsGroupShape(uint32_t dataSlots, uint32_t parityMembers);

// The code of groups of one shape; the parity windows it updates belong to the caller.
class GroupCode {
 public:
  // The code of groups of `dataSlots` slots and `parityMembers` parity members; nothing when
  // IsGroupShape refuses them.
  static std::optional<GroupCode> Make(uint32_t dataSlots, uint32_t parityMembers);

  uint32_t dataSlots() const { return code_.data(); }
  uint32_t parityMembers() const { return code_.parity(); }

  // Adds the bytes of the content at `slot` that lie at the offsets of the window to the m
  // `parity` windows (all of one length); `bytes` may be shorter than the window, where the
  // content ends inside it (the rest counts as zeros). Joins a content; adding the same bytes
  // again leaves it.
  GroupStatus Add(uint32_t slot, std::span<const uint8_t> bytes, std::span<const std::span<uint8_t>> parity) const;

  // Takes the content `before` out of `slot` and puts `after` in, over one window, in one pass
  // of the code; either may end inside the window.
  GroupStatus Replace(uint32_t slot, std::span<const uint8_t> before, std::span<const uint8_t> after,
                      std::span<const std::span<uint8_t>> parity) const;

  // The code itself, for a rebuild.
  const parity::StripeCode& stripeCode() const { return code_; }

 private:
  explicit GroupCode(uint32_t dataSlots, uint32_t parityMembers) : code_(dataSlots, parityMembers) {}

  // Whether the m `parity` windows are of one length and at least `length` long.
  bool FitsWindows(size_t length, std::span<const std::span<uint8_t>> parity) const;

  parity::StripeCode code_;
};

// The rebuild of up to m lost members of one group, planned once and run window by window.
// Members are numbered as in the code: data slots 0..k-1, then parity members k..k+m-1. The
// code a rebuild is planned on must outlive it.
class GroupRebuild {
 public:
  // Plans the rebuild of the members in `lost` (each once, at most m); `rebuild` is left
  // unusable on any status but kDone.
  static GroupStatus Plan(const GroupCode& code, const std::vector<uint32_t>& lost, GroupRebuild& rebuild);

  // The k members to read for each window, in the order RebuildWindow takes them.
  const std::vector<uint32_t>& survivors() const { return plan_.survivors; }

  // The lost members, in the order RebuildWindow gives them back.
  const std::vector<uint32_t>& lost() const { return lost_; }

  // Rebuilds one window: `survivors[i]` holds the bytes of member survivors()[i] at the
  // window's offsets (shorter where that member ends inside the window, empty for an empty
  // slot), and `outputs[j]`, each the window's length, receives those of member lost()[j],
  // padded with zeros past its end.
  GroupStatus RebuildWindow(std::span<const std::span<const uint8_t>> survivors,
                            std::span<const std::span<uint8_t>> outputs) const;

 private:
  // Recomputes the lost parity members from the window's data slots, survivors and rebuilt.
  void RecomputeParity(std::span<const std::span<const uint8_t>> survivors,
                       std::span<const std::span<uint8_t>> outputs, size_t window) const;

  const GroupCode* code_ = nullptr;
  parity::RebuildPlan plan_;
  std::vector<uint32_t> lost_;
  // Where each lost member's output lies in RebuildWindow's outputs, by member; -1 if kept.
  std::vector<int> outputOf_;
};
