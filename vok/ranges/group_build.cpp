#include "vok/ranges/group_build.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "vok/file_ops.h"
#include "vok/manifest.h"
#include "vok/ranges/digest.h"
#include "vok/ranges/group_code.h"
#include "vok/ranges/group_file.h"
#include "vok/ranges/group_plan.h"
#include "vok/ranges/job_files.h"
#include "vok/tree_reads.h"

namespace {

// The folder a tree-relative path lies in ("" at the root).
std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// One member being read into a group: its file, open from the first window to the last.
struct MemberRead {
  size_t candidate = 0;
  std::unique_ptr<TreeFileSource> file;
  std::atomic<int64_t> progress{0};
  StreamingDigest digest;
  bool failed = false;  // a read fell short: what the slot holds is not the file's content
};

// A group to write: its planned members, its number and the temporary it is written to.
struct GroupJob {
  const PlannedGroup* planned = nullptr;
  uint64_t number = 0;
  std::string temporary;
};

// Reads the member's bytes at [offset, offset + count) into `bytes`; a read that falls short
// leaves zeros and marks the member failed, so that the slot's digest tells it.
void ReadMemberWindow(MemberRead& member, int64_t offset, size_t count, std::vector<uint8_t>& bytes) {
  bytes.assign(count, 0);
  size_t done = 0;
  while (!member.failed && done < count) {
    const int64_t read = member.file->ReadAt(offset + static_cast<int64_t>(done), bytes.data() + done,
                                             static_cast<int64_t>(count - done));
    if (read <= 0) {
      member.failed = true;
      break;
    }
    done += static_cast<size_t>(read);
  }
  if (!member.file->UnreadableRanges().empty()) member.failed = true;
}

// Opens the members of `job` as the walk saw them; one that is not there any more, or is
// another file now, is left out of the group.
std::vector<std::unique_ptr<MemberRead>> OpenMembers(const GroupBuildSettings& settings, const GroupJob& job,
                                                     const std::vector<LayerCandidate>& candidates) {
  std::vector<std::unique_ptr<MemberRead>> members;
  for (const size_t index : job.planned->members) {
    const TreeEntry& seen = *candidates[index].seen;
    auto member = std::make_unique<MemberRead>();
    member->candidate = index;
    member->file = std::make_unique<TreeFileSource>(SeenFileOf(settings.treeRoot, seen), seen.path, 0, -1,
                                                    JobSignals{&member->progress, nullptr, nullptr});
    std::string whyNot;
    if (!member->file->Open(whyNot)) continue;
    members.push_back(std::move(member));
  }
  return members;
}

// The table of a group of `members`, slot i holding member i at the length the walk saw; the
// digests are set once the members are read.
GroupTable TableOf(const GroupBuildSettings& settings, const std::vector<std::unique_ptr<MemberRead>>& members,
                   const std::vector<LayerCandidate>& candidates) {
  GroupTable table;
  table.parityMembers = settings.parityMembers;
  table.slots.resize(settings.dataSlots);
  for (size_t i = 0; i < members.size(); ++i) {
    table.slots[i].state = SlotState::kCurrent;
    table.slots[i].length = candidates[members[i]->candidate].seen->size;
  }
  return table;
}

// The 16 bytes of a digest's 32 hex digits.
std::array<uint8_t, 16> DigestBytes(const std::string& hex) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size() && 2 * i + 1 < hex.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

// Writes the file of one group from one read of its members.
BuiltGroup WriteGroup(const GroupBuildSettings& settings, const GroupJob& job,
                      const std::vector<LayerCandidate>& candidates, const GroupCode& code) {
  BuiltGroup built;
  built.number = job.number;
  std::vector<std::unique_ptr<MemberRead>> members = OpenMembers(settings, job, candidates);
  if (members.empty()) {
    built.error = "no member could be read";
    return built;
  }
  GroupTable table = TableOf(settings, members, candidates);
  std::vector<uint8_t> bytes;
  const ParityWindowFill fill = [&](int64_t offset, std::span<const std::span<uint8_t>> parity, std::string& error) {
    for (const auto& window : parity) std::fill(window.begin(), window.end(), uint8_t{0});
    const size_t window = parity.front().size();
    for (size_t slot = 0; slot < members.size(); ++slot) {
      const int64_t length = table.slots[slot].length;
      if (offset >= length) continue;
      ReadMemberWindow(*members[slot], offset, static_cast<size_t>(std::min<int64_t>(window, length - offset)), bytes);
      members[slot]->digest.Update(bytes.data(), bytes.size());
      if (code.Add(static_cast<uint32_t>(slot), bytes, parity) != GroupStatus::kDone) {
        error = "the group's code refused a window";
        return false;
      }
    }
    // The last window is past: each slot's digest is now that of what its parity holds.
    if (offset + static_cast<int64_t>(window) >= table.ParityLength()) {
      for (size_t slot = 0; slot < members.size(); ++slot) table.slots[slot].digest = DigestBytes(members[slot]->digest.Hex());
    }
    return true;
  };
  const std::string target = settings.storeFolder + "/" + GroupFileName(job.number);
  CreateFoldersIfPossible(settings.storeFolder + "/" + GroupFileName(job.number).substr(0, 4));
  // A new group replaces nothing: a crash that tears it costs no protection the store had.
  if (!WriteGroupFile(job.temporary, target, table, fill, built.error, GroupWrite::kLeftToTheSystem)) return built;
  for (size_t slot = 0; slot < members.size(); ++slot) {
    const MemberRead& member = *members[slot];
    member.file->Close();
    const std::string& recorded = candidates[member.candidate].digest;
    // Compared as text: a recorded digest is the manifest's, which need not be hex at all.
    const std::string read = DigestHex(table.slots[slot].digest.data());
    if (member.failed || (!recorded.empty() && read != recorded)) continue;
    built.joined.push_back({member.candidate, static_cast<uint8_t>(slot), read});
  }
  return built;
}

}  // namespace

std::vector<BuiltGroup> BuildGroups(const GroupBuildSettings& settings, const std::vector<LayerCandidate>& candidates) {
  std::vector<GroupCandidate> placing;
  placing.reserve(candidates.size());
  for (const LayerCandidate& candidate : candidates) {
    placing.push_back({candidate.seen->path, FolderOfPath(candidate.seen->path), candidate.seen->size});
  }
  const std::vector<PlannedGroup> planned = PlanGroups(placing, settings.dataSlots);
  const std::optional<GroupCode> code = GroupCode::Make(settings.dataSlots, settings.parityMembers);
  std::vector<BuiltGroup> built(planned.size());
  if (!code) {
    for (BuiltGroup& group : built) group.error = "no group code of that shape";
    return built;
  }
  // Names come from the calling thread: the store's name source is not shared.
  std::vector<GroupJob> jobs;
  for (const PlannedGroup& group : planned) jobs.push_back({&group, settings.newNumber(), settings.newTemporary()});
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t at = next++; at < jobs.size(); at = next++) {
      if (settings.stop && settings.stop()) {
        built[at].number = jobs[at].number;
        built[at].error = "stopped";
        continue;
      }
      built[at] = WriteGroup(settings, jobs[at], candidates, *code);
    }
  };
  std::vector<std::thread> threads;
  const unsigned count = std::max(1u, std::min<unsigned>(settings.threads, static_cast<unsigned>(jobs.size())));
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  return built;
}
