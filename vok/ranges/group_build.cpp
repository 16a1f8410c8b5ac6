#include "vok/ranges/group_build.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  uint32_t slot = 0;
  std::unique_ptr<TreeFileSource> file;
  std::atomic<int64_t> progress{0};
  StreamingDigest digest;
  bool failed = false;  // a read fell short: what the slot holds is not the file's content
};

// A group to write: its members (candidates) and the slot each takes, its number and the
// temporary it is written to; for a group of the store that they join, its table as it was.
struct GroupJob {
  std::vector<size_t> members;
  std::vector<uint32_t> slots;
  uint64_t number = 0;
  std::string temporary;
  std::optional<GroupTable> joining;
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
  for (size_t i = 0; i < job.members.size(); ++i) {
    const size_t index = job.members[i];
    const TreeEntry& seen = *candidates[index].seen;
    auto member = std::make_unique<MemberRead>();
    member->candidate = index;
    member->slot = job.slots[i];
    member->file = std::make_unique<TreeFileSource>(SeenFileOf(settings.treeRoot, seen), seen.path, 0, -1,
                                                    JobSignals{&member->progress, nullptr, nullptr});
    std::string whyNot;
    if (!member->file->Open(whyNot)) continue;
    members.push_back(std::move(member));
  }
  return members;
}

// The table of the group `job` writes: the one joined, or an empty one of the settings' shape,
// with each member's slot holding it at the length the walk saw; the digests are set once the
// members are read.
GroupTable TableOf(const GroupBuildSettings& settings, const GroupJob& job,
                   const std::vector<std::unique_ptr<MemberRead>>& members,
                   const std::vector<LayerCandidate>& candidates) {
  GroupTable table;
  if (job.joining) {
    table = *job.joining;
  } else {
    table.parityMembers = settings.parityMembers;
    table.slots.resize(settings.dataSlots);
  }
  for (const auto& member : members) {
    table.slots[member->slot].state = SlotState::kCurrent;
    table.slots[member->slot].length = candidates[member->candidate].seen->size;
  }
  return table;
}

// The group file a join reads its parity from, open until the last window is read.
struct JoinedFile {
  FileHandle handle = kNoFile;
  void Close() {
    if (handle != kNoFile) CloseFileHandle(handle);
    handle = kNoFile;
  }
  ~JoinedFile() { Close(); }
};

// Starts one window of the parity: zeros for a new group, the parity as it was for one joined,
// whose every piece must pass its checksum.
bool StartWindow(const GroupJob& job, JoinedFile& joined, int64_t offset, std::span<const std::span<uint8_t>> parity,
                 std::string& error) {
  if (!job.joining) {
    for (const auto& window : parity) std::fill(window.begin(), window.end(), uint8_t{0});
    return true;
  }
  GroupFileReadable reader(joined.handle);
  std::vector<bool> sound;
  if (!ReadParityWindow(reader, *job.joining, offset, parity, sound, error)) return false;
  if (std::find(sound.begin(), sound.end(), false) == sound.end()) return true;
  error = "its parity fails its checksums";
  return false;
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
    built.end = GroupEnd::kNoMember;
    return built;
  }
  GroupTable table = TableOf(settings, job, members, candidates);
  const std::string target = settings.storeFolder + "/" + GroupFileName(job.number);
  JoinedFile joined;
  if (job.joining) {
    joined.handle = OpenRegularFileByUtf8Path(target.c_str(), FileAccess::ReadDenyWrite);
    if (joined.handle == kNoFile) {
      built.error = "cannot open " + target;
      built.end = GroupEnd::kFailed;
      return built;
    }
  }
  std::vector<uint8_t> bytes;
  const ParityWindowFill fill = [&](int64_t offset, std::span<const std::span<uint8_t>> parity, std::string& error) {
    if (!StartWindow(job, joined, offset, parity, error)) return false;
    const size_t window = parity.front().size();
    for (const auto& member : members) {
      const int64_t length = table.slots[member->slot].length;
      if (offset >= length) continue;
      ReadMemberWindow(*member, offset, static_cast<size_t>(std::min<int64_t>(window, length - offset)), bytes);
      member->digest.Update(bytes.data(), bytes.size());
      if (code.Add(member->slot, bytes, parity) != GroupStatus::kDone) {
        error = "the group's code refused a window";
        return false;
      }
    }
    // The last window is past: each slot's digest is now that of what its parity holds, and
    // the old version is closed before the new one is renamed over it.
    if (offset + static_cast<int64_t>(window) >= table.ParityLength()) {
      for (const auto& member : members) table.slots[member->slot].digest = DigestBytes(member->digest.Hex());
      joined.Close();
    }
    return true;
  };
  CreateFoldersIfPossible(settings.storeFolder + "/" + GroupFileName(job.number).substr(0, 4));
  // A new group replaces nothing: a crash that tears it costs no protection the store had. A
  // group joined replaces the one its members' entries name: it is flushed before.
  const GroupWrite durability = job.joining ? GroupWrite::kFlushed : GroupWrite::kLeftToTheSystem;
  if (!WriteGroupFile(job.temporary, target, table, fill, built.error, durability)) {
    built.end = GroupEnd::kFailed;
    return built;
  }
  for (const auto& member : members) {
    member->file->Close();
    const std::string& recorded = candidates[member->candidate].digest;
    // Compared as text: a recorded digest is the manifest's, which need not be hex at all.
    const std::string read = DigestHex(table.slots[member->slot].digest.data());
    if (member->failed || (!recorded.empty() && read != recorded)) continue;
    built.joined.push_back({member->candidate, static_cast<uint8_t>(member->slot), read});
  }
  return built;
}

// The table of the group file `number` of the store, when it reads and is of the settings' shape.
std::optional<GroupTable> JoinableTable(const GroupBuildSettings& settings, uint64_t number) {
  const std::string path = settings.storeFolder + "/" + GroupFileName(number);
  const FileHandle file = OpenRegularFileByUtf8Path(path.c_str(), FileAccess::ReadDenyWrite);
  if (file == kNoFile) return std::nullopt;
  GroupFileReadable reader(file);
  GroupTable table;
  std::string error;
  const bool read = LoadGroupHead(reader, SizeOfFile(file), table, error);
  CloseFileHandle(file);
  if (!read || table.dataSlots() != settings.dataSlots || table.parityMembers != settings.parityMembers ||
      table.ParityLength() == 0)
    return std::nullopt;
  return table;
}

// The joins of free candidates into the groups of the store with empty slots: a candidate
// joins a group whose longest content is at least its size and at most twice it (so that the
// parity neither grows nor is read and written for little), and that holds nothing of its
// folder. Marks the candidates taken.
std::vector<GroupJob> PlanJoins(const GroupBuildSettings& settings, const std::vector<LayerCandidate>& candidates,
                                std::vector<bool>& taken) {
  std::vector<size_t> bySize(candidates.size());
  for (size_t i = 0; i < bySize.size(); ++i) bySize[i] = i;
  const auto sizeOf = [&](size_t i) { return candidates[i].seen->size; };
  std::sort(bySize.begin(), bySize.end(), [&](size_t a, size_t b) { return sizeOf(a) < sizeOf(b); });
  std::vector<GroupJob> joins;
  for (const OpenGroup& open : settings.openGroups) {
    std::optional<GroupTable> table = JoinableTable(settings, open.number);
    if (!table) continue;
    std::vector<uint32_t> free;
    for (uint32_t slot = 0; slot < table->dataSlots(); ++slot) {
      if (table->slots[slot].state == SlotState::kEmpty) free.push_back(slot);
    }
    const int64_t longest = table->ParityLength();
    std::set<std::string> folders(open.folders.begin(), open.folders.end());
    GroupJob job;
    auto at = std::lower_bound(bySize.begin(), bySize.end(), (longest + 1) / 2,
                               [&](size_t i, int64_t size) { return sizeOf(i) < size; });
    for (; at != bySize.end() && sizeOf(*at) <= longest && job.members.size() < free.size(); ++at) {
      const std::string folder = FolderOfPath(candidates[*at].seen->path);
      if (taken[*at] || folders.count(folder) != 0) continue;
      folders.insert(folder);
      taken[*at] = true;
      job.slots.push_back(free[job.members.size()]);
      job.members.push_back(*at);
    }
    if (job.members.empty()) continue;
    job.number = open.number;
    job.temporary = settings.newTemporary();
    job.joining = std::move(table);
    joins.push_back(std::move(job));
  }
  return joins;
}

// New groups of the candidates not taken.
std::vector<GroupJob> PlanNewGroups(const GroupBuildSettings& settings, const std::vector<LayerCandidate>& candidates,
                                    const std::vector<bool>& taken) {
  std::vector<GroupCandidate> placing;
  std::vector<size_t> indices;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (taken[i]) continue;
    placing.push_back({candidates[i].seen->path, FolderOfPath(candidates[i].seen->path), candidates[i].seen->size});
    indices.push_back(i);
  }
  std::vector<GroupJob> jobs;
  for (const PlannedGroup& group : PlanGroups(placing, settings.dataSlots)) {
    GroupJob job;
    for (const size_t member : group.members) {
      job.slots.push_back(static_cast<uint32_t>(job.members.size()));
      job.members.push_back(indices[member]);
    }
    // Names come from the calling thread: the store's name source is not shared.
    job.number = settings.newNumber();
    job.temporary = settings.newTemporary();
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Writes the groups of `jobs` on up to `settings.threads` threads, in their order.
std::vector<BuiltGroup> WriteGroups(const GroupBuildSettings& settings, const std::vector<GroupJob>& jobs,
                                    const std::vector<LayerCandidate>& candidates, const GroupCode& code) {
  std::vector<BuiltGroup> built(jobs.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t at = next++; at < jobs.size(); at = next++) {
      if (settings.stop && settings.stop()) {
        built[at].number = jobs[at].number;
        built[at].end = GroupEnd::kStopped;
        continue;
      }
      built[at] = WriteGroup(settings, jobs[at], candidates, code);
    }
  };
  std::vector<std::thread> threads;
  const unsigned count = std::max(1u, std::min<unsigned>(settings.threads, static_cast<unsigned>(jobs.size())));
  for (unsigned i = 1; i < count; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  return built;
}

}  // namespace

std::vector<BuiltGroup> BuildGroups(const GroupBuildSettings& settings, const std::vector<LayerCandidate>& candidates) {
  const std::optional<GroupCode> code = GroupCode::Make(settings.dataSlots, settings.parityMembers);
  if (!code) return {BuiltGroup{GroupEnd::kFailed, 0, {}, "no group code of that shape"}};
  std::vector<bool> taken(candidates.size(), false);
  const std::vector<GroupJob> joins = PlanJoins(settings, candidates, taken);
  std::vector<BuiltGroup> built = WriteGroups(settings, joins, candidates, *code);
  // The members of a join that failed (its group's file damaged, the store full) go into new
  // groups instead.
  for (size_t i = 0; i < joins.size(); ++i) {
    if (built[i].end != GroupEnd::kFailed) continue;
    for (const size_t member : joins[i].members) taken[member] = false;
  }
  std::erase_if(built, [](const BuiltGroup& group) { return group.end == GroupEnd::kFailed; });
  for (BuiltGroup& group : WriteGroups(settings, PlanNewGroups(settings, candidates, taken), candidates, *code)) {
    built.push_back(std::move(group));
  }
  return built;
}
