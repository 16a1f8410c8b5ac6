#include "vok/ranges/group_restore.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "vok/ranges/digest.h"
#include "vok/ranges/group_code.h"
#include "vok/ranges/group_file.h"
#include "vok/ranges/job_files.h"
#include "vok/tree_reads.h"

namespace {

// The rebuild reads this much of each member at once: k + m windows of it are held.
constexpr int64_t kRestoreWindow = kGroupWritePieces * kGroupPieceSize;

// A survivor's file of the tree, open for the rebuild.
struct HolderFile {
  std::unique_ptr<TreeFileSource> file;
  std::atomic<int64_t> progress{0};
};

// What one rebuild works with.
struct RestoreState {
  const GroupRestoreRequest& request;
  GroupFileReadable& group;
  GroupTable table;
  std::map<uint32_t, std::unique_ptr<HolderFile>> holders;  // by slot, those that opened
};

// How one pass of the rebuild ended.
enum class PassEnd { Done, MemberBad, WriteFailed };

// Opens the file that holds `holder`'s slot; none when it is gone or no longer has the
// content's length.
std::unique_ptr<HolderFile> OpenHolder(const RestoreState& state, const SlotHolder& holder) {
  auto opened = std::make_unique<HolderFile>();
  opened->file = std::make_unique<TreeFileSource>(SeenFile{state.request.treeRoot, holder.path, std::nullopt},
                                                  holder.path, 0, -1,
                                                  JobSignals{&opened->progress, nullptr, nullptr});
  std::string whyNot;
  if (!opened->file->Open(whyNot)) return nullptr;
  if (opened->file->Size() != state.table.slots[holder.slot].length) return nullptr;
  return opened;
}

// Reads `count` bytes at `offset` of the holder of `slot` into `bytes`; false when it falls short.
bool ReadHolder(RestoreState& state, uint32_t slot, int64_t offset, size_t count, std::vector<uint8_t>& bytes) {
  bytes.resize(count);
  TreeFileSource& file = *state.holders.at(slot)->file;
  size_t done = 0;
  while (done < count) {
    const int64_t got = file.ReadAt(offset + static_cast<int64_t>(done), bytes.data() + done,
                                    static_cast<int64_t>(count - done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The survivors' bytes of one window: the data slots' from their files, the parity members'
// from the group file; false with `bad` set to a member that could not give them.
bool ReadSurvivors(RestoreState& state, const GroupRebuild& rebuild, int64_t offset, size_t window,
                   std::vector<std::vector<uint8_t>>& bytes, uint32_t& bad) {
  const uint32_t k = state.table.dataSlots();
  const std::vector<uint32_t>& survivors = rebuild.survivors();
  std::vector<std::vector<uint8_t>> parity(state.table.parityMembers, std::vector<uint8_t>(window));
  const bool needsParity = std::any_of(survivors.begin(), survivors.end(), [&](uint32_t m) { return m >= k; });
  std::vector<bool> sound;
  if (needsParity) {
    std::vector<std::span<uint8_t>> windows(parity.begin(), parity.end());
    std::string error;
    if (!ReadParityWindow(state.group, state.table, offset, windows, sound, error)) sound.assign(sound.size(), false);
  }
  const size_t pieces = static_cast<size_t>(GroupParityPieces(static_cast<int64_t>(window)));
  for (size_t i = 0; i < survivors.size(); ++i) {
    const uint32_t member = survivors[i];
    if (member >= k) {
      const size_t j = member - k;
      const bool whole = sound.size() >= (j + 1) * pieces &&
                         std::all_of(sound.begin() + static_cast<std::ptrdiff_t>(j * pieces),
                                     sound.begin() + static_cast<std::ptrdiff_t>((j + 1) * pieces), [](bool b) { return b; });
      if (!whole) {
        bad = member;
        return false;
      }
      bytes[i] = std::move(parity[j]);
      continue;
    }
    const int64_t length = state.table.slots[member].length;
    const size_t count = offset >= length ? 0 : static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(window), length - offset));
    if (count == 0) {
      bytes[i].clear();
    } else if (!ReadHolder(state, member, offset, count, bytes[i])) {
      bad = member;
      return false;
    }
  }
  return true;
}

// One pass of the rebuild over the windows the member spans, its bytes written to `target` and
// digested; Done only when they have the recorded digest.
PassEnd RebuildPass(RestoreState& state, const GroupRebuild& rebuild, FileHandle target, uint32_t& bad,
                    bool& digestFailed) {
  const GroupRestoreRequest& request = state.request;
  const auto place = std::find(rebuild.lost().begin(), rebuild.lost().end(), request.slot);
  const size_t output = static_cast<size_t>(place - rebuild.lost().begin());
  std::vector<std::vector<uint8_t>> bytes(rebuild.survivors().size());
  std::vector<std::vector<uint8_t>> rebuilt(rebuild.lost().size());
  StreamingDigest digest;
  if (!SeekFileHandle(target, 0)) return PassEnd::WriteFailed;
  for (int64_t offset = 0; offset < request.length; offset += kRestoreWindow) {
    const auto window = static_cast<size_t>(std::min(kRestoreWindow, state.table.ParityLength() - offset));
    if (!ReadSurvivors(state, rebuild, offset, window, bytes, bad)) return PassEnd::MemberBad;
    std::vector<std::span<const uint8_t>> in(bytes.begin(), bytes.end());
    std::vector<std::span<uint8_t>> out;
    for (auto& each : rebuilt) {
      each.assign(window, 0);
      out.emplace_back(each);
    }
    if (rebuild.RebuildWindow(in, out) != GroupStatus::kDone) return PassEnd::MemberBad;
    const auto count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(window), request.length - offset));
    digest.Update(rebuilt[output].data(), count);
    if (!WriteToFile(target, rebuilt[output].data(), static_cast<int64_t>(count))) return PassEnd::WriteFailed;
  }
  digestFailed = digest.Hex() != request.digest;
  return PassEnd::Done;
}

// The first data survivor whose file no longer has the content the table records; none when
// all have it.
std::optional<uint32_t> SurvivorNotAsRecorded(RestoreState& state, const GroupRebuild& rebuild) {
  for (const uint32_t member : rebuild.survivors()) {
    if (member >= state.table.dataSlots() || state.table.slots[member].state == SlotState::kEmpty) continue;
    const int64_t length = state.table.slots[member].length;
    StreamingDigest digest;
    std::vector<uint8_t> bytes;
    for (int64_t offset = 0; offset < length; offset += kRestoreWindow) {
      const auto count = static_cast<size_t>(std::min(kRestoreWindow, length - offset));
      if (!ReadHolder(state, member, offset, count, bytes)) return member;
      digest.Update(bytes.data(), bytes.size());
    }
    if (digest.Hex() != DigestHex(state.table.slots[member].digest.data())) return member;
  }
  return std::nullopt;
}

// Why the table of the group does not hold the requested content; empty when it does.
std::string TableRefusal(const GroupRestoreRequest& request, const GroupTable& table) {
  if (request.slot >= table.dataSlots()) return "its group has no such slot";
  const GroupSlot& slot = table.slots[request.slot];
  if (slot.state == SlotState::kEmpty || slot.length != request.length ||
      DigestHex(slot.digest.data()) != request.digest)
    return "its group's table records another content in its slot";
  return {};
}

// The members lost before anything is read: the one to bring back and every slot whose
// content no file of the tree holds now.
std::vector<uint32_t> LostAtStart(RestoreState& state) {
  std::vector<uint32_t> lost{state.request.slot};
  for (const SlotHolder& holder : state.request.holders) {
    if (holder.slot == state.request.slot || holder.slot >= state.table.dataSlots()) continue;
    if (auto opened = OpenHolder(state, holder)) state.holders[holder.slot] = std::move(opened);
  }
  for (uint32_t slot = 0; slot < state.table.dataSlots(); ++slot) {
    if (slot == state.request.slot || state.table.slots[slot].state == SlotState::kEmpty) continue;
    if (state.holders.count(slot) == 0) lost.push_back(slot);
  }
  return lost;
}

// What the user is told of a group that lost more than its parity members.
std::string LostTooMany(size_t lost, uint32_t parityMembers) {
  return "its group has lost " + std::to_string(lost) + " members, more than the " + std::to_string(parityMembers) +
         " it can rebuild";
}

// Rebuilds until a pass gives the recorded content, each failing member counted lost.
GroupRestoreResult RebuildUntilProven(RestoreState& state, FileHandle target, std::string& why) {
  const std::optional<GroupCode> code = GroupCode::Make(state.table.dataSlots(), state.table.parityMembers);
  if (!code) {
    why = "its group has a shape no code has";
    return GroupRestoreResult::NotHeld;
  }
  std::vector<uint32_t> lost = LostAtStart(state);
  for (;;) {
    if (lost.size() > state.table.parityMembers) {
      why = LostTooMany(lost.size(), state.table.parityMembers);
      return GroupRestoreResult::NotHeld;
    }
    GroupRebuild rebuild;
    if (GroupRebuild::Plan(*code, lost, rebuild) != GroupStatus::kDone) {
      why = "its group cannot be rebuilt";
      return GroupRestoreResult::NotHeld;
    }
    uint32_t bad = 0;
    bool digestFailed = false;
    const PassEnd end = RebuildPass(state, rebuild, target, bad, digestFailed);
    if (end == PassEnd::WriteFailed) {
      why = "cannot write the restored content";
      return GroupRestoreResult::WriteFailed;
    }
    if (end == PassEnd::Done && !digestFailed) return GroupRestoreResult::Written;
    if (end == PassEnd::Done) {
      const std::optional<uint32_t> changed = SurvivorNotAsRecorded(state, rebuild);
      if (!changed) {
        why = "what its group rebuilds is not the recorded content";
        return GroupRestoreResult::NotHeld;
      }
      bad = *changed;
    }
    lost.push_back(bad);
  }
}

// Opens the group file of `request` and reads its table into `state`, then runs `work`; the
// files it opened are closed after it. Sets `why` when the table cannot be read or does not
// hold the requested content.
template <typename Work>
GroupRestoreResult WithGroup(const GroupRestoreRequest& request, std::string& why, const Work& work) {
  const FileHandle file = OpenRegularFileByUtf8Path(request.groupFile.c_str(), FileAccess::ReadDenyWrite);
  if (file == kNoFile) {
    why = "its group's file cannot be opened (" + request.groupFile + ")";
    return GroupRestoreResult::NotHeld;
  }
  GroupFileReadable group(file);
  RestoreState state{request, group, {}, {}};
  std::string error;
  GroupRestoreResult result = GroupRestoreResult::NotHeld;
  if (!LoadGroupHead(group, SizeOfFile(file), state.table, error)) {
    why = "its group's file is damaged (" + error + ")";
  } else if (why = TableRefusal(request, state.table); why.empty()) {
    result = work(state);
  }
  for (auto& [slot, holder] : state.holders) holder->file->Close();
  CloseFileHandle(file);
  return result;
}

}  // namespace

GroupRestoreResult RestoreFromGroup(const GroupRestoreRequest& request, FileHandle target, std::string& why) {
  return WithGroup(request, why, [&](RestoreState& state) { return RebuildUntilProven(state, target, why); });
}

std::string GroupRebuildRefusal(const GroupRestoreRequest& request) {
  std::string why;
  WithGroup(request, why, [&](RestoreState& state) {
    const size_t lost = LostAtStart(state).size();
    if (lost > state.table.parityMembers) why = LostTooMany(lost, state.table.parityMembers);
    return GroupRestoreResult::NotHeld;
  });
  return why;
}

std::string GroupFileProblem(const std::string& path) {
  const FileHandle file = OpenRegularFileByUtf8Path(path.c_str(), FileAccess::ReadDenyWrite);
  if (file == kNoFile) return "it cannot be opened";
  GroupFileReadable group(file);
  GroupTable table;
  std::string problem;
  if (!LoadGroupHead(group, SizeOfFile(file), table, problem)) {
    CloseFileHandle(file);
    return problem;
  }
  const int64_t length = table.ParityLength();
  std::vector<std::vector<uint8_t>> parity(table.parityMembers);
  int64_t damaged = 0;
  for (int64_t offset = 0; offset < length && problem.empty(); offset += kRestoreWindow) {
    const auto window = static_cast<size_t>(std::min(kRestoreWindow, length - offset));
    std::vector<std::span<uint8_t>> windows;
    for (auto& member : parity) {
      member.resize(window);
      windows.emplace_back(member);
    }
    std::vector<bool> sound;
    if (!ReadParityWindow(group, table, offset, windows, sound, problem)) break;
    damaged += std::count(sound.begin(), sound.end(), false);
  }
  CloseFileHandle(file);
  if (problem.empty() && damaged > 0) problem = "parity pieces that fail their checksums: " + std::to_string(damaged);
  return problem;
}
