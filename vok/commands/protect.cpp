#include "vok/commands/command_context.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "platform/tree_walk.h"
#include "platform/stop_signals.h"
#include "vok/file_ops.h"
#include "vok/tree_layer.h"
#include "vok/walk.h"

namespace {

// What only protect takes on its command line.
struct ProtectOptions final : OwnOptions {
  std::optional<int> mode;             // 12 or 6 for new protection
  std::optional<uint32_t> redundancy;  // of the parity, in hundredths of a percent
  std::optional<std::pair<uint32_t, uint32_t>> groups;  // data slots and parity members of new groups
  std::vector<std::string> accept;     // files whose changed content becomes the new truth
  bool prune = false;
  bool force = false;
  bool rebuildManifest = false;
  bool crossFileSystems = false;       // walk into file systems mounted inside the tree, from now on

  void AddTo(CLI::App& command, SharedOptionLine& shared) override {
    shared.AddJobs(command);
    // Read as text, so that a number too large for an int is refused as not 12 or 6 like any other.
    command
        .add_option_function<std::string>(
            "--mode", [this](const std::string& text) { mode = text == "6" ? 6 : 12; },
            "Vok file mode for new protection: 12 (Vok32w) or 6 (Vok32wo)")
        ->check(CLI::IsMember({"12", "6"}))
        ->type_name("INT");
    command
        .add_option_function<std::string>(
            "--redundancy",
            [this](const std::string& text) {
              redundancy = ParseRedundancy(text);
              if (!redundancy) throw CLI::ValidationError("--redundancy", "'" + text + "' is not a percentage from 0 to 50 with at most two decimals");
            },
            "Reed-Solomon parity kept beside each Vok file, as a percentage of the file: any single burst of damage up to that share is repaired (default: the store's, 3 for a new store; 0: none)")
        ->type_name("PERCENT");
    command
        .add_option_function<std::string>(
            "--groups",
            [this](const std::string& text) {
              uint32_t slots = 0;
              uint32_t parity = 0;
              if (!ParseGroupShape(text, slots, parity))
                throw CLI::ValidationError("--groups", "'" + text + "' is not K+M: K data slots from 2 to 254 and M parity members from 1 to 32, K + M at most 255");
              groups = {slots, parity};
            },
            "the shape of new groups of the tree layer, K+M: any M of a group's K members lost whole come back (default: the store's, 32+2 for a new store)")
        ->type_name("K+M");
    shared.AddOutputAndStore(command);
    // One PATH to each --accept, so that the folders after it stay the run's own PATHs.
    command.add_option("--accept", accept, "take the changed content of the file PATH as its new truth (repeat for more files)")
        ->type_name("PATH")
        ->allow_extra_args(false);
    command.add_flag("--prune", prune, "drop the entries of missing files (at most 20% without --force) and every previous protection kept of a file whose size changed with its time kept");
    command.add_flag("--force", force, "let --prune drop more than 20% of the entries");
    command.add_flag("--rebuild-manifest", rebuildManifest,
                     "rebuild a lost or damaged manifest from the store and the tree");
    command.add_flag("--cross-file-systems", crossFileSystems,
                     "walk into file systems mounted inside the tree, in this and every later run");
  }

  bool Check(SharedOptionLine& shared) override {
    if (force && !prune) {
      std::cerr << "vok: error: --force only widens --prune; give --prune with it\n";
      return false;
    }
    return OwnOptions::Check(shared);
  }

  void Adjust(StorePolicy& policy) const override {
    policy.rebuildManifest = rebuildManifest;
    policy.newStoreMode = mode;
  }
};

// The share of the entries one --prune may drop without --force.
constexpr double kPruneGuardShare = 0.20;

// The tree-relative path an --accept names, as the walk and the manifest spell it.
std::string AcceptedTreePath(const std::string& given, const std::string& root) {
  return RelativePath(WithoutClosingSeparator(AbsolutePath(given)), root);
}

// Why --accept cannot honour `given`; empty when it names a file this run protects.
std::string AcceptRefusal(const CommandContext& context, const std::string& given) {
  const StorePaths& store = context.store.paths();
  const std::string path = AcceptedTreePath(given, store.root);
  const std::string absolute = store.root + "/" + path;
  // No relative path at all: another drive.
  if (LeadsOutOfBase(path)) {
    return "is not inside the protected tree " + store.root;
  }
  if (path == kStoreFolderName || path.rfind(std::string(kStoreFolderName) + "/", 0) == 0) {
    return "is inside the store; name files of the tree";
  }
  const bool onDisk = ExistsNoFollow(absolute);
  if (!onDisk && context.store.manifest().entries.count(path) == 0) {
    return "is neither in the tree nor in the store's manifest";
  }
  if (onDisk && IsFolderNoFollow(absolute)) return "is a folder; --accept takes files";
  if (!InScope(path, context.store.scopes())) return "is outside the paths this run protects";
  return {};
}

}  // namespace

std::unique_ptr<OwnOptions> NewProtectOptions() { return std::make_unique<ProtectOptions>(); }

bool PrepareProtect(CommandContext& context) {
  const ProtectOptions& options = context.Own<ProtectOptions>();
  // A path --accept cannot honour is refused before anything is walked or written.
  bool known = true;
  for (const auto& given : options.accept) {
    const std::string refusal = AcceptRefusal(context, given);
    if (refusal.empty()) continue;
    context.report.Error("--accept " + given + " " + refusal);
    known = false;
  }
  if (!known) return false;
  // The choice is the store's: every later run of any command crosses too.
  Manifest& manifest = context.store.manifest();
  if (options.crossFileSystems && !manifest.crossFileSystems) {
    manifest.crossFileSystems = true;
    context.store.MarkChanged();
  }
  return true;
}

namespace {

// Checks the files a rebuilt manifest found unchanged, so that rot is not taken for new content.
void CheckUnchanged(CommandContext& context) {
  std::vector<Item*> unchanged;
  for (auto& item : context.tree.items()) {
    if (item.unchanged) unchanged.push_back(&item);
  }
  CheckContent(context, unchanged, false);
}

// The redundancy this run protects with; a store keeps the one it was first protected with
// as its default.
uint32_t RedundancyOfRun(CommandContext& context, const ProtectOptions& options) {
  Manifest& manifest = context.store.manifest();
  if (manifest.defaultRedundancy < 0) {
    manifest.defaultRedundancy = static_cast<int>(options.redundancy.value_or(kDefaultRedundancy));
    context.store.MarkChanged();
  }
  return options.redundancy.value_or(static_cast<uint32_t>(manifest.defaultRedundancy));
}

// The shape this run's new groups take; a store keeps the one it was first protected with,
// or was given since, as its own.
std::pair<uint32_t, uint32_t> GroupShapeOfRun(CommandContext& context, const ProtectOptions& options) {
  Manifest& manifest = context.store.manifest();
  const std::pair<uint32_t, uint32_t> recorded{manifest.groupDataSlots, manifest.groupParityMembers};
  const auto shape = options.groups.value_or(recorded.first != 0 ? recorded : std::pair{kGroupDataSlots, kGroupParityMembers});
  if (shape != recorded) {
    manifest.groupDataSlots = shape.first;
    manifest.groupParityMembers = shape.second;
    context.store.MarkChanged();
  }
  return shape;
}

// Records a symbolic link as what it points to.
void RecordSymlink(CommandContext& context, const Item& item) {
  ManifestEntry& entry = context.store.manifest().entries[item.seen.path];
  entry = ManifestEntry{};
  entry.isSymlink = true;
  entry.linkTarget = item.seen.linkTarget;
  entry.modifiedNs = item.seen.modifiedNs;
  entry.owner = item.seen.owner;
  entry.group = item.seen.group;
  entry.ownerKnown = item.seen.ownerKnown;
  entry.protectedAt = NowSeconds();
  context.store.MarkChanged();
  FileNote note;
  note.action = "recorded";
  note.countsForExit = false;
  context.ReportItem(item, item.fileClass, note);
}

// Reports a file whose protection stays as it is, under `fileClass` with `action`.
void ReportKept(CommandContext& context, const Item& item, FileClass fileClass, const std::string& action) {
  FileNote note = context.NoteFor(item.seen.path);
  note.action = action;
  note.countsForExit = false;
  context.ReportItem(item, fileClass, note);
}

// What protect does with the files it walked: builds protection, renews parity.
struct ProtectWork {
  std::vector<Item*> toBuild;
  // Files whose content stays as recorded but whose parity is of another redundancy.
  std::vector<Item*> toRenewParity;
};

// Reports each item whose protection stays, relinks the moved ones, and gathers the others'
// work: builds for new and edited files, for damaged protection and for accepted rot.
ProtectWork SortOutItems(CommandContext& context, const std::set<std::string>& accepted, uint32_t redundancy) {
  Manifest& manifest = context.store.manifest();
  ProtectWork work;
  const auto parityDiffers = [&](const Item& item) {
    const auto found = manifest.entries.find(item.seen.path);
    return found != manifest.entries.end() && found->second.protectionMode != 0 && !found->second.isSymlink &&
           found->second.redundancy != redundancy;
  };
  for (auto& item : context.tree.items()) {
    switch (item.fileClass) {
      case FileClass::New:
      case FileClass::Edited:
      case FileClass::ProtectionDamaged:
        if (item.seen.kind == EntryKind::Symlink) {
          RecordSymlink(context, item);
        } else {
          work.toBuild.push_back(&item);
        }
        break;
      case FileClass::Damaged:
      case FileClass::BeyondRepair:
        // A renamed file with rot keeps its entry, and with it the protection of its good
        // content, under its new name; the verdict stops a later protect renewing it.
        if (!item.from.empty()) {
          context.store.Relink(item.from.str(), item.seen);
          ManifestEntry& entry = manifest.entries.at(item.seen.path);
          entry.verdict = ClassWord(item.fileClass);
          entry.checkedAt = NowSeconds();
        }
        if (accepted.count(item.seen.path) != 0) {
          work.toBuild.push_back(&item);
        } else {
          context.ReportItem(item, item.fileClass, context.NoteFor(item.seen.path));
        }
        break;
      case FileClass::Moved:
        context.store.Relink(item.from.str(), item.seen);
        ReportKept(context, item, FileClass::Moved, "relinked");
        if (parityDiffers(item)) work.toRenewParity.push_back(&item);
        break;
      default:
        context.ReportItem(item, item.fileClass, context.NoteFor(item.seen.path));
        if (item.fileClass == FileClass::Intact && parityDiffers(item)) work.toRenewParity.push_back(&item);
        break;
    }
  }
  return work;
}

// Makes the files too small for a Vok file that this run protects, and every file whose entry
// records its content without a group, members of groups of the tree layer; a file that held
// its content as a copy lets the copy go. The reason the store could not take a group, if any.
std::string JoinGroups(CommandContext& context) {
  LayerJoin join;
  std::tie(join.dataSlots, join.parityMembers) = GroupShapeOfRun(context, context.Own<ProtectOptions>());
  join.items = &context.tree.items();
  join.smallFiles = context.protections.TakeSmallFiles();
  join.threads = context.Plan().slots;
  join.smallJoined = [&](Item& item, const std::string& digest, uint64_t group, uint8_t slot) {
    context.protections.InstallGroupOnly(item, digest, group, slot);
  };
  join.joined = [&](const Item& item, uint64_t group, uint8_t slot) {
    ManifestEntry& entry = context.store.manifest().entries.at(item.seen.path);
    entry.groupNumber = group;
    entry.groupSlot = slot;
    context.protections.TakeIntoGroupAlone(item.seen.path);
    AppendJournal(context.store.paths(), JournalRecordOf(item.seen.path, entry));
  };
  return JoinTreeLayer(context.store, context.report, join);
}

// Builds the protections of `toBuild` and renews the parity of `toRenewParity`, joins the
// groups of the tree layer, then reports each built file under the class it had before.
void BuildAndReport(CommandContext& context, const ProtectWork& work, int mode, uint32_t redundancy) {
  // Remember what each build renews, to report it under its class.
  std::map<const Item*, FileClass> before;
  for (Item* item : work.toBuild) before[item] = item->fileClass;
  context.protections.Build(work.toBuild, mode, redundancy, context.Plan());
  context.protections.RenewParity(work.toRenewParity, redundancy, context.Plan());
  std::string failure = context.protections.storeFailure();
  if (failure.empty() && !StopSignalled()) failure = JoinGroups(context);
  for (Item* item : work.toBuild) {
    FileNote note = context.NoteFor(item->seen.path);
    if (item->fileClass == FileClass::Unreadable || item->fileClass == FileClass::ChangedDuringCheck) {
      context.ReportItem(*item, item->fileClass, note);
      continue;
    }
    // Left without protection by the store's failure: still to protect, as before the run.
    if (!item->protectedNow) {
      note.message = failure.empty() ? "not protected: the run stopped" : "not protected: the store failed (" + failure + ")";
      context.ReportItem(*item, before[item], note);
      continue;
    }
    note.action = "protected";
    note.countsForExit = false;
    context.ReportItem(*item, before[item], note);
  }
}

// Drops the entries of the missing files, unless they are more than the guard's share of all
// entries without --force.
void PruneMissing(CommandContext& context, bool force) {
  Manifest& manifest = context.store.manifest();
  std::vector<std::string>& missing = context.tree.missing();
  const double limit = kPruneGuardShare * static_cast<double>(manifest.entries.size());
  if (static_cast<double>(missing.size()) > limit && !force) {
    context.report.Error("refusing to prune " + std::to_string(missing.size()) + " of " +
                         std::to_string(manifest.entries.size()) +
                         " entries (more than 20%: an unmounted disk looks like a deleted tree); add --force to prune them");
    return;
  }
  for (const auto& path : missing) {
    for (const auto& name : manifest.entries.at(path).ProtectionNames()) context.protections.Drop(name);
    for (const auto& name : manifest.entries.at(path).PreviousNames()) context.protections.Drop(name);
    FileNote note = context.NoteFor(path);
    note.action = "pruned";
    note.countsForExit = false;
    context.report.File(path, FileClass::Missing, note);
    manifest.entries.erase(path);
    // A path pruned is journaled as an entry with no protection, taken now.
    ManifestEntry pruned;
    pruned.protectedAt = NowSeconds();
    AppendJournal(context.store.paths(), JournalRecordOf(path, pruned));
  }
  missing.clear();
}

// Lets go of the old content kept beside the present one, which asking for a prune asks for.
void DropPreviousProtections(CommandContext& context) {
  for (auto& [path, entry] : context.store.manifest().entries) {
    if (!entry.previous || !InScope(path, context.store.scopes())) continue;
    for (const auto& name : *entry.previous) context.protections.Drop(name);
    entry.previous = nullptr;
    context.store.MarkChanged();
  }
}

// Records the folders and the further names of files with several that the walk saw (and forgets
// those gone for good), journaled like the protections so that a run killed before its save
// keeps them.
void RecordFoldersAndNames(CommandContext& context) {
  Manifest& manifest = context.store.manifest();
  const StorePaths& store = context.store.paths();
  for (const auto& path : RecordFolders(manifest, context.tree.folders(), context.store.scopes())) {
    const auto recorded = manifest.folders.find(path);
    AppendJournal(store, FolderJournalRecordOf(path, recorded == manifest.folders.end() ? nullptr : &recorded->second));
    context.store.MarkChanged();
  }
  for (const auto& name : RecordOtherNames(manifest, context.tree.otherNames(), context.store.scopes())) {
    const auto recorded = manifest.otherNames.find(name);
    AppendJournal(store, OtherNameJournalRecordOf(name, recorded == manifest.otherNames.end() ? "" : recorded->second));
    context.store.MarkChanged();
  }
}

// Marks the missing files' entries, prunes them when asked, and reports those left.
void SettleMissing(CommandContext& context, const ProtectOptions& options) {
  for (const auto& path : context.tree.missing()) {
    context.store.manifest().entries.at(path).missing = true;
    context.store.MarkChanged();
  }
  if (options.prune && !context.tree.missing().empty()) PruneMissing(context, options.force);
  if (options.prune) DropPreviousProtections(context);
  for (const auto& path : context.tree.missing()) {
    context.report.File(path, FileClass::Missing, context.NoteFor(path));
  }
}

}  // namespace

void Protect(CommandContext& context) {
  const ProtectOptions& options = context.Own<ProtectOptions>();
  const StorePaths& store = context.store.paths();
  Manifest& manifest = context.store.manifest();
  if (options.rebuildManifest) CheckUnchanged(context);
  StoreEvidence evidence = context.Evidence();
  FindMoves(context.tree, manifest, context.store.scopes(), true, evidence);
  std::set<std::string> accepted;
  for (const auto& path : options.accept) accepted.insert(AcceptedTreePath(path, store.root));
  const uint32_t redundancy = RedundancyOfRun(context, options);
  const ProtectWork work = SortOutItems(context, accepted, redundancy);
  BuildAndReport(context, work, options.mode.value_or(manifest.storeMode), redundancy);
  SettleMissing(context, options);
  RecordFoldersAndNames(context);
  // Only a run over the whole tree with a manifest known to be the newest may tell which
  // protections nobody names.
  context.sweepOrphans = context.store.scopes() == std::vector<std::string>{""} && !context.store.manifestWarned() && !context.store.rebuilt();
}
