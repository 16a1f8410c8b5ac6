#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>

#include "platform/tree_access.h"
#include "vok/commands/command_context.h"
#include "vok/content_sources.h"
#include "vok/file_ops.h"
#include "vok/undo.h"
#include "vok/walk.h"

namespace {

// What only restore takes on its command line.
struct RestoreOptions final : OwnOptions {
  std::string to;
  bool previous = false;
  bool dryRun = false;

  void AddTo(CLI::App& command, SharedOptionLine& shared) override {
    shared.AddOutputAndStore(command);
    command.get_option("PATH")->required()->description("missing files, links or folders of the tree to put back");
    command.add_option("--to", to, "restore under DIR (made when missing) instead of in the tree")->type_name("DIR");
    command.add_flag("--previous", previous, "restore the previous content of an edited file (needs --to)");
    command.add_flag("--dry-run", dryRun, "say what would be restored, change nothing");
  }

  bool Check(SharedOptionLine& shared) override {
    if (previous && to.empty()) {
      std::cerr << "vok: error: --previous needs --to DIR: a previous content never takes the place of a file of "
                   "the tree\n";
      return false;
    }
    return shared.CheckJobs() && shared.CheckWaitForLock();
  }

  // A restore elsewhere and a dry run leave the store as it is, even a manifest they had to
  // rebuild from the journal; the paths named are gone.
  void Adjust(StorePolicy& policy) const override {
    policy.mayReadOnly = dryRun || !to.empty();
    policy.savesManifest = !policy.mayReadOnly;
    policy.pathsMayBeGone = true;
  }
};

// One name a restore puts back, in path order.
struct RestoreStep {
  enum class Kind { File, Link, Folder, OtherName };
  std::string path;    // tree-relative
  Kind kind = Kind::File;
  bool named = false;  // named on the command line itself
  // By path, a step named first: of a path named and also beneath a folder named, it counts as named.
  friend bool operator<(const RestoreStep& a, const RestoreStep& b) {
    return a.path != b.path ? a.path < b.path : a.named > b.named;
  }
};

// The run of one restore: where it writes, where the content comes from, what it made.
struct RestoreRun {
  CommandContext& context;
  const RestoreOptions& options;
  std::string destination;     // absolute: the tree root, or the folder --to names
  std::vector<const ContentSource*> sources;  // in the order they are tried
  std::map<std::string, TreeEntry> createdFolders;  // tree-relative: the folders made on the way, as made
  std::map<std::string, TreeEntry> restoredFiles;  // tree-relative: the files this run put back, as made
};

// The folder of a tree-relative path ("" at the root).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Adds the steps of one scope (a PATH named); false after an error when nothing is recorded there.
bool AddScopeSteps(CommandContext& context, const std::string& scope, std::vector<RestoreStep>& steps) {
  const Manifest& manifest = context.store.manifest();
  const std::vector<std::string> within{scope};
  size_t found = 0;
  for (const auto& [path, entry] : manifest.entries) {
    if (!InScope(path, within)) continue;
    steps.push_back({path, entry.isSymlink ? RestoreStep::Kind::Link : RestoreStep::Kind::File, path == scope});
    ++found;
  }
  for (const auto& [path, folder] : manifest.folders) {
    if (!InScope(path, within)) continue;
    steps.push_back({path, RestoreStep::Kind::Folder, path == scope});
    ++found;
  }
  for (const auto& [name, first] : manifest.otherNames) {
    if (!InScope(name, within)) continue;
    steps.push_back({name, RestoreStep::Kind::OtherName, name == scope});
    ++found;
  }
  if (found == 0 && !scope.empty()) {
    context.report.Error("nothing is recorded at " + DisplayPath(scope) + "; restore puts back what the store records");
    return false;
  }
  return true;
}

// True when something is at `path` under `root` now, or the system cannot tell.
bool SomethingAt(const std::string& root, const std::string& path) {
  std::string error;
  return DescribeEntry(root, path, error).has_value() || !error.empty();
}

// The steps of every scope, in path order, without those a restore leaves alone: in the tree,
// the names that are there (unless named); with --previous, whatever is no file with a previous
// content (unless named).
std::vector<RestoreStep> StepsToTake(RestoreRun& run, bool& allRecorded) {
  std::vector<RestoreStep> steps;
  allRecorded = true;
  for (const auto& scope : run.context.store.scopes()) allRecorded = AddScopeSteps(run.context, scope, steps) && allRecorded;
  std::sort(steps.begin(), steps.end());
  steps.erase(std::unique(steps.begin(), steps.end(),
                          [](const RestoreStep& a, const RestoreStep& b) { return a.path == b.path; }),
              steps.end());
  const Manifest& manifest = run.context.store.manifest();
  std::erase_if(steps, [&](const RestoreStep& step) {
    if (step.kind == RestoreStep::Kind::Folder) return SomethingAt(run.destination, step.path);
    if (step.named) return false;
    if (run.options.previous)
      return step.kind != RestoreStep::Kind::File || !manifest.entries.at(step.path).previous;
    return run.options.to.empty() && SomethingAt(run.destination, step.path);
  });
  return steps;
}

// The folder `relative` under `root` held open, the folders missing on the way made (and added
// to `created` as made); an invalid folder with `error` set when one cannot be reached or made.
HeldFolder ReachFolder(const std::string& root, const std::string& relative,
                       std::map<std::string, TreeEntry>& created, std::string& error) {
  HeldFolder folder = OpenFolderBeneath(root, "", error);
  std::vector<PathStep> steps;
  if (!folder.valid()) return {};
  if (!StepsBeneath(relative, steps)) {
    error = "no such folder in a tree: " + relative;
    return {};
  }
  for (const auto& step : steps) {
    HeldFolder next = OpenFolderIn(folder, step.name, error);
    if (!next.valid()) {
      std::string why;
      // Only a name that is free is made a folder: anything else there stays as it is.
      if (DescribeIn(folder, step.name, why) || !why.empty()) {
        error = DisplayPath(relative.substr(0, step.end)) + " is there and no folder: " + error;
        return {};
      }
      if (!CreateFolderIn(folder, step.name, error)) return {};
      next = OpenFolderIn(folder, step.name, error);
      TreeEntry made;
      if (!next.valid() || !DescribeHeldFolder(next, made)) return {};
      created[relative.substr(0, step.end)] = made;
    }
    folder = std::move(next);
  }
  return folder;
}

// A name for a temporary beside `path`: one the store records, so that the next run removes it
// if this one is killed, in the tree; one of its own elsewhere. Empty after an error.
std::string TemporaryBeside(RestoreRun& run, const std::string& path) {
  std::string error;
  if (run.options.to.empty()) {
    std::string temporary;
    if (!RecordOutsideTemporary(run.context.store.paths(), path, temporary, error)) {
      run.context.report.Error("cannot restore " + DisplayPath(path) + ": " + error);
      return {};
    }
    return NameOf(temporary);
  }
  std::random_device random;
  char number[17];
  std::snprintf(number, sizeof number, "%08x%08x", random(), random());
  return "." + NameOf(path).substr(0, 200) + ".vok-restoring-" + number;
}

// Reports a file or link put back; at its name in the tree, its entry stops being missing.
void RecordRestored(RestoreRun& run, const std::string& path, const TreeEntry* now, const std::string& message) {
  if (now != nullptr) run.restoredFiles[path] = *now;
  if (run.options.to.empty()) {
    ManifestEntry& entry = run.context.store.manifest().entries.at(path);
    entry.missing = false;
    if (now != nullptr) {
      entry.device = now->device;
      entry.inode = now->inode;
    }
    run.context.store.MarkChanged();
  }
  FileNote note;
  note.message = message;
  run.context.report.File(path, FileClass::Restored, note);
}

// Reports what is not restored, as a file beyond repair.
void ReportNotRestored(RestoreRun& run, const std::string& path, const std::string& why) {
  FileNote note;
  note.message = "not restored: " + why;
  run.context.report.File(path, FileClass::BeyondRepair, note);
}

// The folder a file or link goes into, held, and its name there, free; an invalid folder after
// the error or, for a dry run, the line that says what would be done.
NameInFolder PlaceFor(RestoreRun& run, const std::string& path) {
  Report& report = run.context.report;
  std::string error;
  NameInFolder place;
  place.name = NameOf(path);
  if (run.options.dryRun) {
    if (SomethingAt(run.destination, path)) {
      report.Error(DisplayPath(path) + " exists; restore writes over nothing");
    } else {
      FileNote note;
      note.action = "would restore";
      note.countsForExit = false;
      report.File(path, FileClass::Missing, note);
    }
    return place;
  }
  place.folder = ReachFolder(run.destination, FolderOf(path), run.createdFolders, error);
  if (!place.folder.valid()) {
    report.Error("cannot restore " + DisplayPath(path) + ": " + error);
  } else if (DescribeIn(place.folder, place.name, error) || !error.empty()) {
    report.Error(DisplayPath(path) + " exists; restore writes over nothing (--to DIR restores elsewhere)");
    place.folder = HeldFolder();
  }
  return place;
}

// Writes the content into the open temporary from the first source that gives it and proves
// it: the bytes read back through the descriptor must have the recorded digest (a previous
// content has none recorded). False after reporting why not, with every source's reason.
bool WriteAndProve(RestoreRun& run, const std::string& path, const ManifestEntry& entry, FileHandle file) {
  const RecordedContent which = run.options.previous ? RecordedContent::Previous : RecordedContent::Current;
  std::string reasons;
  const auto note = [&](const std::string& why) {
    if (!why.empty()) reasons += (reasons.empty() ? "" : "; ") + why;
  };
  for (const ContentSource* source : run.sources) {
    // What a source before wrote is no part of this one's content.
    if (!SeekFileHandle(file, 0) || !SetFileLength(file, 0)) {
      run.context.report.Error("cannot restore " + DisplayPath(path) + ": cannot write its temporary");
      return false;
    }
    std::string why;
    const SourceResult written = source->WriteContent(entry, which, file, why);
    if (written == SourceResult::NotHeld) {
      note(why);
      continue;
    }
    if (written == SourceResult::WriteFailed || !FlushFileToDisk(file)) {
      run.context.report.Error("cannot restore " + DisplayPath(path) + ": " + (why.empty() ? "cannot flush it" : why));
      return false;
    }
    if (which == RecordedContent::Previous) return true;
    std::string error;
    const auto digest = DigestOfOpenFile(file, DisplayPath(path), 0, -1, error);
    if (!digest) {
      run.context.report.Error("cannot restore " + DisplayPath(path) + ": " + error);
      return false;
    }
    if (entry.digest == *digest) return true;
    note(source->NotAsRecorded());
  }
  ReportNotRestored(run, path, reasons.empty() ? "the store holds nothing of it" : reasons);
  return false;
}

// Gives the open file its recorded owner (where one is recorded and may be given), mode and
// time; the note on an owner it could not give, or nothing after reporting an error. A file
// left to the user who runs the restore keeps no set-user-ID or set-group-ID bit: those bits
// were the recorded owner's to give, and on a file of root's they would hand root to the file.
std::optional<std::string> GiveRecordedState(RestoreRun& run, const std::string& path, const ManifestEntry& entry,
                                             FileHandle file) {
  std::string note;
  std::string error;
  // Before the mode: a change of owner clears set-user-ID bits.
  const bool ownerGiven = entry.ownerKnown && SetOwnerOf(file, entry.owner, entry.group, error);
  if (entry.ownerKnown && !ownerGiven)
    note = "owned by the user who ran the restore, not uid " + std::to_string(entry.owner) + " (" + error + ")";
  if (!entry.ownerKnown) note = "owned by the user who ran the restore: the store recorded no owner";
  constexpr uint32_t kSetIdBits = 06000;
  uint32_t mode = entry.mode;
  if (!ownerGiven && (mode & kSetIdBits) != 0) {
    mode &= ~kSetIdBits;
    note += "; without its set-user-ID and set-group-ID bits, which were its owner's";
  }
  if (!SetTimeAndModeOf(file, entry.modifiedNs, mode, error)) {
    run.context.report.Error("cannot restore " + DisplayPath(path) + ": " + error);
    return std::nullopt;
  }
  return note;
}

// Links the proven temporary to its name, never replacing anything; false after reporting why
// not. The temporary is linked by its name, which whoever may write in the folder can give to
// another file meanwhile: a name that then leads elsewhere than the file proven, `proven` (held
// open by the caller, so that its inode goes to no other file), goes again.
bool LinkProven(RestoreRun& run, const std::string& path, const NameInFolder& place, const std::string& temporary,
                const TreeEntry& proven) {
  std::string error;
  AtRepairMoment("restore-link");
  if (!LinkIn(place.folder, temporary, place.name, error)) {
    run.context.report.Error("cannot restore " + DisplayPath(path) + ": " + error + " (nothing there was changed)");
    return false;
  }
  const auto linkedFile = DescribeIn(place.folder, place.name, error);
  if (!linkedFile || !SameFile(*linkedFile, proven)) {
    RemoveIn(place.folder, place.name, error);
    run.context.report.Error("cannot restore " + DisplayPath(path) +
                             ": its temporary was replaced before it was linked to its name (nothing was restored)");
    return false;
  }
  return true;
}

// Puts one file back at `path` through a temporary beside it, linked into place without
// replacing anything.
void RestoreFile(RestoreRun& run, const std::string& path, const ManifestEntry& entry) {
  const NameInFolder place = PlaceFor(run, path);
  if (!place.folder.valid()) return;
  const std::string temporary = TemporaryBeside(run, path);
  std::string error;
  const FileHandle file = temporary.empty() ? kNoFile : CreateFileIn(place.folder, temporary, error);
  if (file == kNoFile) {
    if (!temporary.empty()) run.context.report.Error("cannot restore " + DisplayPath(path) + ": " + error);
    return;
  }
  std::optional<std::string> note;
  TreeEntry now;
  if (WriteAndProve(run, path, entry, file)) note = GiveRecordedState(run, path, entry, file);
  if (note && !DescribeOpenFile(file, now)) {
    run.context.report.Error("cannot restore " + DisplayPath(path) + ": the system cannot describe its temporary");
    note.reset();
  }
  const bool placed = note && LinkProven(run, path, place, temporary, now);
  CloseFileHandle(file);
  std::string ignored;
  RemoveIn(place.folder, temporary, ignored);
  if (!placed) return;
  FlushFolder(place.folder);
  if (run.options.previous) {
    note = "its previous content, which the store keeps without a digest to prove it by" +
           (note->empty() ? std::string() : "; " + *note);
  }
  RecordRestored(run, path, &now, *note);
}

// Puts one symbolic link back at `path` with its recorded target.
void RestoreLink(RestoreRun& run, const std::string& path, const ManifestEntry& entry) {
  const NameInFolder place = PlaceFor(run, path);
  if (!place.folder.valid()) return;
  std::string error;
  if (!CreateSymlinkIn(place.folder, place.name, entry.linkTarget, error)) {
    run.context.report.Error("cannot restore " + DisplayPath(path) + ": " + error);
    return;
  }
  std::optional<std::pair<uint32_t, uint32_t>> owner;
  if (entry.ownerKnown) owner = std::make_pair(entry.owner, entry.group);
  std::string note = entry.ownerKnown ? "" : "owned by the user who ran the restore: the store recorded no owner";
  AtRepairMoment("restore-symlink");
  if (!SetLinkTimeAndOwnerIn(place.folder, place.name, entry.modifiedNs, owner, error)) note = error;
  const auto now = DescribeIn(place.folder, place.name, error);
  // What another put at the name since is left as it is, and is no link restored.
  if (!now || now->kind != EntryKind::Symlink || now->linkTarget != entry.linkTarget) {
    run.context.report.Error("cannot restore " + DisplayPath(path) +
                             ": something else was put at its name while it was restored (" + note + ")");
    return;
  }
  RecordRestored(run, path, &*now, note);
}

// True when the file at `now` is the one `entry` records as never lost: its identity, mode and
// owner as recorded. An identity alone is no proof, since a lost file's inode number may go to a
// new file; but no user can make a file owned by another, so a file planted by one who may write
// beside it is told apart unless it is that user's own, as the recorded file was.
bool IsRecordedFile(const ManifestEntry& entry, const TreeEntry& now) {
  TreeEntry recorded;
  recorded.device = entry.device;
  recorded.inode = entry.inode;
  return !entry.missing && SameFile(now, recorded) && now.mode == (entry.mode & 07777) &&
         (!entry.ownerKnown || (now.owner == entry.owner && now.group == entry.group));
}

// The file of the entry `first` held open at its name under the run's destination, described in
// `seen`, when it has its recorded size and time and is that very file: the one this run put
// back there, or else (in the tree) the recorded one; kNoFile otherwise. Size and time alone are
// no proof: whoever may write beside the first name can plant a file that has them. Held open,
// its inode goes to no file planted while a further name is linked to it.
FileHandle HoldAsRecorded(RestoreRun& run, const std::string& first, TreeEntry& seen) {
  const ManifestEntry& entry = run.context.store.manifest().entries.at(first);
  std::string error;
  const FileHandle file = OpenFileBeneath(run.destination, first, FileAccess::ReadDenyWrite, error);
  if (file == kNoFile) return kNoFile;
  TreeEntry now;
  const auto made = run.restoredFiles.find(first);
  const bool proven = DescribeOpenFile(file, now) && now.size == entry.size && now.modifiedNs == entry.modifiedNs &&
                      (made != run.restoredFiles.end() ? SameFile(now, made->second)
                                                       : run.options.to.empty() && IsRecordedFile(entry, now));
  if (!proven) {
    CloseFileHandle(file);
    return kNoFile;
  }
  seen = now;
  return file;
}

// Links `name` to the file `file` at `first`, never replacing anything; reports what it did.
void LinkFurtherName(RestoreRun& run, const std::string& name, const std::string& first, const TreeEntry& file) {
  const NameInFolder place = PlaceFor(run, name);
  if (!place.folder.valid()) return;
  std::string error;
  const NameInFolder from = OpenParentBeneath(run.destination, first, error);
  AtRepairMoment("restore-further-name");
  const bool linked = from.folder.valid() && LinkBetween(from.folder, from.name, place.folder, place.name, error);
  if (!linked) {
    run.context.report.Error("cannot restore " + DisplayPath(name) + ": " + error);
    return;
  }
  // The name was linked by name: had another file taken the first name meanwhile, it goes again.
  const auto now = DescribeIn(place.folder, place.name, error);
  if (!now || !SameFile(*now, file)) {
    RemoveIn(place.folder, place.name, error);
    run.context.report.Error("cannot restore " + DisplayPath(name) + ": " + DisplayPath(first) +
                             " changed while it was linked");
    return;
  }
  FlushFolder(place.folder);
  FileNote note;
  note.message = "a further name of " + DisplayPath(first);
  run.context.report.File(name, FileClass::Restored, note);
}

// Puts back a further name of a file with several, as a name of the file its entry restored (or
// left as recorded), never of another.
void RestoreOtherName(RestoreRun& run, const std::string& name, const std::string& first) {
  TreeEntry file;
  const FileHandle held = run.options.dryRun ? kNoFile : HoldAsRecorded(run, first, file);
  if (!run.options.dryRun && held == kNoFile) {
    ReportNotRestored(run, name, "a further name of " + DisplayPath(first) + ", which is not there as recorded");
    return;
  }
  LinkFurtherName(run, name, first, file);
  if (held != kNoFile) CloseFileHandle(held);
}

// Makes a recorded folder that is gone (with the folders on the way); its mode and time come
// once everything inside it is back.
void RestoreFolder(RestoreRun& run, const std::string& path) {
  if (run.options.dryRun) {
    FileNote note;
    note.action = "would restore";
    note.countsForExit = false;
    run.context.report.File(path, FileClass::Missing, note);
    return;
  }
  std::string error;
  if (!ReachFolder(run.destination, path, run.createdFolders, error).valid())
    run.context.report.Error("cannot restore " + DisplayPath(path) + ": " + error);
}

// Gives every folder the run made its recorded owner, mode and time, the deepest first, once
// all that goes into them is there (a folder not recorded, by a store of an older format, gets
// mode 0755 and keeps the time it was made); reports each.
void FinishFolders(RestoreRun& run) {
  AtRepairMoment("restore-folders");
  const Manifest& manifest = run.context.store.manifest();
  for (auto made = run.createdFolders.rbegin(); made != run.createdFolders.rend(); ++made) {
    const std::string& path = made->first;
    const auto recorded = manifest.folders.find(path);
    std::string error;
    const HeldFolder folder = OpenFolderBeneath(run.destination, path, error);
    const auto handle = static_cast<FileHandle>(folder.handle());
    std::string note;
    // Reached by its path again: whoever may write above it can have put another folder there.
    TreeEntry now;
    bool set = folder.valid() && DescribeHeldFolder(folder, now);
    if (set && !SameFile(now, made->second)) {
      set = false;
      error = "it was replaced since the restore made it, and is left as it is";
    }
    if (set && recorded == manifest.folders.end()) {
      set = SetTimeAndModeOf(handle, now.modifiedNs, 0755, error);
      note = "not recorded by the store: given mode 0755";
    } else if (set) {
      const FolderRecord& record = recorded->second;
      if (record.ownerKnown && !SetOwnerOf(handle, record.owner, record.group, error))
        note = "owned by the user who ran the restore, not uid " + std::to_string(record.owner) + " (" + error + ")";
      set = SetTimeAndModeOf(handle, record.modifiedNs, record.mode, error);
    }
    if (!set) {
      run.context.report.Error("cannot give the folder " + DisplayPath(path) + " its mode and time: " + error);
      continue;
    }
    FileNote line;
    line.message = note.empty() ? "a folder" : "a folder, " + note;
    run.context.report.File(path, FileClass::Restored, line);
  }
}

// Why the folder --to names takes no restore, "" when it does: it is no folder but a link
// (never followed) or another file, or it lies in the store, which only vok writes.
std::string DestinationRefusal(const RestoreRun& run) {
  if (ExistsNoFollow(run.destination) && !IsFolderNoFollow(run.destination))
    return run.options.to + " is there and is no folder; a link there is never followed";
  const std::string store = ResolvedPath(run.context.store.paths().folder);
  if (!LeadsOutOfBase(RelativePath(ResolvedPath(run.destination), store)))
    return run.options.to + " lies in the store " + store + ", which only vok writes";
  return {};
}

}  // namespace

std::unique_ptr<OwnOptions> NewRestoreOptions() { return std::make_unique<RestoreOptions>(); }

void Restore(CommandContext& context) {
  const RestoreOptions& options = context.Own<RestoreOptions>();
  // A copy costs one read; the tree layer reads a whole group.
  const StoreCopySource copies(context.store.paths());
  const TreeLayerSource layer(context.store.paths(), context.store.manifest());
  RestoreRun run{context, options, context.store.paths().root, {&copies, &layer}, {}, {}};
  if (!options.to.empty()) {
    run.destination = WithoutClosingSeparator(AbsolutePath(options.to));
    std::string error = DestinationRefusal(run);
    if (!error.empty()) {
      context.report.Error("cannot restore to " + error);
      return;
    }
    if (!options.dryRun && !IsFolderNoFollow(run.destination) && !CreateFolders(run.destination, error)) {
      context.report.Error("cannot make the folder " + options.to + ": " + error);
      return;
    }
  }
  bool allRecorded = true;
  const std::vector<RestoreStep> steps = StepsToTake(run, allRecorded);
  // A PATH that names nothing recorded is a mistake in the command line: nothing is done.
  if (!allRecorded) return;
  const Manifest& manifest = context.store.manifest();
  for (const RestoreStep& step : steps) {
    if (step.kind == RestoreStep::Kind::OtherName) continue;
    if (step.kind == RestoreStep::Kind::Folder) {
      RestoreFolder(run, step.path);
    } else if (step.kind == RestoreStep::Kind::Link) {
      RestoreLink(run, step.path, manifest.entries.at(step.path));
    } else {
      RestoreFile(run, step.path, manifest.entries.at(step.path));
    }
  }
  // A further name comes once the file it names is back, wherever its names sort.
  for (const RestoreStep& step : steps) {
    if (step.kind == RestoreStep::Kind::OtherName) RestoreOtherName(run, step.path, manifest.otherNames.at(step.path));
  }
  FinishFolders(run);
}
