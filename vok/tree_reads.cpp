#include "vok/tree_reads.h"

#include "platform/tree_access.h"

namespace {

// The system's reason at the end of a message of the platform layer ("cannot open X: reason").
std::string ReasonIn(const std::string& message) {
  const size_t colon = message.rfind(": ");
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

}  // namespace

std::string ChangedWhileRead(const std::string& shown) { return shown + " changed while it was read"; }

SeenOpen OpenSeenFile(const SeenFile& seen, const std::string& shown, FileHandle& file, std::string& error) {
  std::string reason;
  OpenFailure failure = OpenFailure::None;
  file = OpenFileBeneath(seen.root, seen.relative, FileAccess::ReadDenyWrite, failure, reason);
  if (file == kNoFile) {
    std::string why;
    const auto now = failure == OpenFailure::Refused ? DescribeEntry(seen.root, seen.relative, why) : std::nullopt;
    const bool stillThere = now && now->kind == EntryKind::File && (!seen.identity || HasIdentity(*now, *seen.identity));
    // Refused while the name still leads to the file seen, or cannot be looked at: the failure
    // is the file's. A link, another kind of thing or nothing at the name, even for a moment
    // (the name may be put back by now), is a change.
    if (failure == OpenFailure::Refused && (stillThere || (!now && !why.empty()))) {
      error = "cannot open " + shown + ": " + ReasonIn(reason);
      return SeenOpen::Failed;
    }
    error = ChangedWhileRead(shown);
    return SeenOpen::Changed;
  }
  TreeEntry opened;
  if (seen.identity && !(DescribeOpenFile(file, opened) && HasIdentity(opened, *seen.identity))) {
    CloseFileHandle(file);
    file = kNoFile;
    error = ChangedWhileRead(shown);
    return SeenOpen::Changed;
  }
  return SeenOpen::Opened;
}
