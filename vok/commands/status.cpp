#include "vok/commands/command_context.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/tree_walk.h"
#include "vok/walk.h"

namespace {

// Status takes the shared options alone.
struct StatusOptions final : OwnOptions {
  void AddTo(CLI::App& command, SharedOptionLine& shared) override { shared.AddOutputAndStore(command); }
};

}  // namespace

std::unique_ptr<OwnOptions> NewStatusOptions() { return std::make_unique<StatusOptions>(); }

void Status(CommandContext& context) {
  Report& report = context.report;
  Manifest& manifest = context.store.manifest();
  StoreEvidence evidence = context.Evidence();
  FindMoves(context.tree, manifest, context.store.scopes(), false, evidence);
  uint64_t neverVerified = 0;
  int64_t oldest = 0;
  const auto withPrevious = [&](const std::string& path) {
    FileNote note = context.NoteFor(path);
    const auto found = manifest.entries.find(path);
    if (found != manifest.entries.end()) {
      for (const auto& name : found->second.PreviousNames())
        note.previous.push_back(std::string(kStoreFolderName) + "/" + name.Text());
    }
    return note;
  };
  for (auto& item : context.tree.items()) {
    context.ReportItem(item, item.fileClass, withPrevious(item.seen.path));
    if (!item.unchanged) continue;
    const int64_t checked = manifest.entries.at(item.seen.path).checkedAt;
    if (checked == 0) {
      ++neverVerified;
    } else if (oldest == 0 || checked < oldest) {
      oldest = checked;
    }
  }
  for (const auto& path : context.tree.missing()) report.File(path, FileClass::Missing, withPrevious(path));
  report.Fact("never_verified", static_cast<int64_t>(neverVerified));
  if (oldest != 0) report.Fact("oldest_verification", oldest);
  // Every file has been verified since the oldest verification: that is the last time the
  // whole tree was covered.
  if (oldest != 0 && neverVerified == 0) report.Fact("last_full_coverage", oldest);
  report.Fact("backups", static_cast<int64_t>(context.tree.backups()));
}
