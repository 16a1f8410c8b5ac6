/*
 * Keeps m parity windows in step with k data slots and rebuilds lost members from the rest, one
 * window at a time. Add folds one content into the parity, and Replace comes down to an Add of the
 * XOR of two contents. A rebuild has two steps: Plan checks the lost members and fixes which
 * survivors are read, then RebuildWindow runs for each window. It restores data slots first and
 * lost parity after them, because that parity is recomputed through Add from the complete data.
 * Arguments are checked before a window is written, so a refused call leaves the windows as they
 * were.
 */
#include "vok/ranges/group_code.h"

#include <algorithm>

bool IsGroupShape(uint32_t dataSlots, uint32_t parityMembers) {
  // Compared by subtraction because the sum could wrap: 4294967295 slots and 2 parity members
  // would add up to 1. The test of parityMembers before it keeps the subtraction from going below
  // zero. 253 + 2 passes, 254 + 2 does not.
  return dataSlots >= 1 && parityMembers >= 1 && parityMembers < kWidestGroup &&
         dataSlots <= kWidestGroup - parityMembers;
}

std::optional<GroupCode> GroupCode::Make(uint32_t dataSlots, uint32_t parityMembers) {
  if (!IsGroupShape(dataSlots, parityMembers)) return std::nullopt;
  return GroupCode(dataSlots, parityMembers);
}

bool GroupCode::FitsWindows(size_t length, std::span<const std::span<uint8_t>> parity) const {
  if (parity.size() != parityMembers()) return false;
  // front() needs the count checked first: a code from Make has at least one parity member, so the
  // list is not empty here.
  const size_t window = parity.front().size();
  if (window > kLongestGroupWindow || length > window) return false;
  return std::all_of(parity.begin(), parity.end(), [&](const std::span<uint8_t>& member) {
    return member.size() == window;
  });
}

GroupStatus GroupCode::Add(uint32_t slot, std::span<const uint8_t> bytes,
                           std::span<const std::span<uint8_t>> parity) const {
  if (slot >= dataSlots()) return GroupStatus::kNoSuchSlot;
  if (!FitsWindows(bytes.size(), parity)) return GroupStatus::kWindowMismatch;
  // Zeros add nothing: the part of the window past the content's end is left alone.
  if (bytes.empty()) return GroupStatus::kDone;
  std::vector<uint8_t*> outputs;
  outputs.reserve(parity.size());
  for (const std::span<uint8_t>& member : parity) outputs.push_back(member.data());
  // The cast to int loses nothing: FitsWindows held the bytes to the window and the window to
  // 2^30.
  code_.AddToParity(slot, bytes.data(), static_cast<int>(bytes.size()), outputs.data());
  return GroupStatus::kDone;
}

GroupStatus GroupCode::Replace(uint32_t slot, std::span<const uint8_t> before, std::span<const uint8_t> after,
                               std::span<const std::span<uint8_t>> parity) const {
  if (slot >= dataSlots()) return GroupStatus::kNoSuchSlot;
  const size_t length = std::max(before.size(), after.size());
  if (!FitsWindows(length, parity)) return GroupStatus::kWindowMismatch;
  // The code is linear: the parity of the difference moves the parity from one content to the
  // other at the price of one pass.
  std::vector<uint8_t> difference(length, 0);
  std::copy(before.begin(), before.end(), difference.begin());
  // The shorter content counts as zeros past its end: with 3 bytes before and 5 after, bytes 3 and
  // 4 of the difference are simply those of `after`.
  for (size_t i = 0; i < after.size(); ++i) difference[i] ^= after[i];
  return Add(slot, difference, parity);
}

GroupStatus GroupRebuild::Plan(const GroupCode& code, const std::vector<uint32_t>& lost, GroupRebuild& rebuild) {
  // Reset first, so that every early return leaves code_ null, which RebuildWindow answers with
  // kBadShape.
  rebuild = GroupRebuild();
  const uint32_t width = code.dataSlots() + code.parityMembers();
  if (lost.size() > code.parityMembers()) return GroupStatus::kTooManyLost;
  // Serves as the check for duplicates too. With k = 4, m = 2 and lost = {5, 1} it ends as -1, 1,
  // -1, -1, -1, 0.
  std::vector<int> outputOf(width, -1);
  for (size_t i = 0; i < lost.size(); ++i) {
    if (lost[i] >= width) return GroupStatus::kNoSuchSlot;
    if (outputOf[lost[i]] >= 0) return GroupStatus::kLostTwice;
    outputOf[lost[i]] = static_cast<int>(i);
  }
  parity::RebuildPlan plan;
  if (!code.stripeCode().PlanRebuild(lost, plan)) return GroupStatus::kTooManyLost;
  rebuild.code_ = &code;
  rebuild.plan_ = std::move(plan);
  rebuild.lost_ = lost;
  rebuild.outputOf_ = std::move(outputOf);
  return GroupStatus::kDone;
}

GroupStatus GroupRebuild::RebuildWindow(std::span<const std::span<const uint8_t>> survivors,
                                        std::span<const std::span<uint8_t>> outputs) const {
  if (code_ == nullptr) return GroupStatus::kBadShape;
  if (survivors.size() != plan_.survivors.size() || outputs.size() != lost_.size()) {
    return GroupStatus::kWindowMismatch;
  }
  if (outputs.empty()) return GroupStatus::kDone;
  const size_t window = outputs.front().size();
  const bool outputsFit = std::all_of(outputs.begin(), outputs.end(), [&](const std::span<uint8_t>& output) {
    return output.size() == window;
  });
  const bool survivorsFit = std::all_of(survivors.begin(), survivors.end(), [&](const std::span<const uint8_t>& s) {
    return s.size() <= window;
  });
  if (!outputsFit || !survivorsFit || window > kLongestGroupWindow) return GroupStatus::kWindowMismatch;
  // The survivors are added into the outputs, so bytes left from an earlier window would spoil the
  // result. The zeros are also the padding of a member that ends inside the window.
  for (const std::span<uint8_t>& output : outputs) std::fill(output.begin(), output.end(), uint8_t{0});
  std::vector<uint8_t*> rebuiltData;
  // The outputs are lined up in the plan's order, which need not be the order of lost_.
  for (const uint32_t slot : plan_.rebuilt) rebuiltData.push_back(outputs[static_cast<size_t>(outputOf_[slot])].data());
  for (size_t i = 0; i < survivors.size(); ++i) {
    // A survivor that ends inside the window adds nothing past its end, where it reads as zeros.
    if (survivors[i].empty()) continue;
    parity::StripeCode::AddToRebuild(plan_, static_cast<uint32_t>(i), survivors[i].data(),
                                     static_cast<int>(survivors[i].size()), rebuiltData.data());
  }
  RecomputeParity(survivors, outputs, window);
  return GroupStatus::kDone;
}

void GroupRebuild::RecomputeParity(std::span<const std::span<const uint8_t>> survivors,
                                   std::span<const std::span<uint8_t>> outputs, size_t window) const {
  const uint32_t dataSlots = code_->dataSlots();
  const uint32_t parityMembers = code_->parityMembers();
  const bool anyParityLost = std::any_of(lost_.begin(), lost_.end(), [&](uint32_t member) {
    return member >= dataSlots;
  });
  if (!anyParityLost) return;
  // The code computes every parity member at once; the lost ones are taken from that.
  std::vector<uint8_t> scratch(size_t{parityMembers} * window, 0);
  std::vector<std::span<uint8_t>> parity;
  for (uint32_t j = 0; j < parityMembers; ++j) parity.emplace_back(scratch.data() + size_t{j} * window, window);
  // Every surviving data slot is a survivor, and the survivors come in the order of members.
  size_t survivor = 0;
  for (uint32_t slot = 0; slot < dataSlots; ++slot) {
    std::span<const uint8_t> bytes;
    if (outputOf_[slot] >= 0) {
      bytes = outputs[static_cast<size_t>(outputOf_[slot])];
    } else {
      // Advances on kept slots only: with k = 4 and slot 1 lost, slots 0, 2 and 3 take survivors
      // 0, 1 and 2.
      bytes = survivors[survivor++];
    }
    code_->Add(slot, bytes, parity);
  }
  for (size_t i = 0; i < lost_.size(); ++i) {
    if (lost_[i] < dataSlots) continue;
    // Parity members are numbered after the data slots: with k = 4, member 5 is parity window 1.
    const std::span<uint8_t> member = parity[lost_[i] - dataSlots];
    std::copy(member.begin(), member.end(), outputs[i].begin());
  }
}
