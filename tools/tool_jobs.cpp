#include "tools/tool_jobs.h"

#include <cstring>
#include <string>

#include "tools/console.h"
#include "tools/dialogs.h"
#include "tools/driver.h"
#include "tools/tool_files.h"

namespace {

// The name the Vok file stores: the file-name part of argument 2 (what follows its last ':'
// or '\'), cut to the tool's limit. Taken from the raw argument: one too long to use is
// refused when the HostFile is opened.
std::string StoredHostFileName() {
  const std::string argument = RawArgument(2);
  const size_t cut = argument.find_last_of(":\\");
  std::string name = cut == std::string::npos ? argument : argument.substr(cut + 1);
  if (name.size() > ActiveProfile().hostNameLimit) name.resize(ActiveProfile().hostNameLimit);
  return name;
}

}  // namespace

engine::RunOutcome RunOption(const ToolJobs& jobs, char letter, ToolRunFiles& files) {
  ConsoleObserver observer;
  ConsoleAsker asker;
  const engine::RunIo io{&observer, &asker};
  ToolFileSource& host = files.host.emplace(files.set, 2);
  if (letter == 'B') {
    ToolOutputFile& vokFile = files.output.emplace(files.set, 3, jobs.defaultVokFile, true);
    engine::BuildRequest request;
    request.mode = jobs.mode;
    request.host = &host;
    request.vokFile = &vokFile;
    request.storedName = StoredHostFileName();
    return engine::Build(request, io);
  }
  // R and V take their HostFile's argument (and V its Vok file's) before anything is printed.
  Argument(2);
  if (jobs.defaultVokFileOfCheck == nullptr) Argument(3);
  ToolFileSource& vokFile = files.vokFile.emplace(files.set, 3, jobs.defaultVokFileOfCheck);
  engine::CheckRequest request;
  request.mode = jobs.mode;
  request.host = &host;
  request.vokFile = &vokFile;
  // The console lists every block already; the outcome keeps none, whatever the damage.
  request.maxBlockReports = 0;
  if (letter == 'V') return engine::Verify(request, io);
  if (jobs.refuseFixedFileAsHost && std::strcmp(Argument(2).c_str(), Argument(4).c_str()) == 0) {
    Fatal("HostFile & FixedFile must be different!");
  }
  ToolOutputFile& fixedFile = files.output.emplace(files.set, 4, jobs.defaultFixedFile, false);
  request.output = &fixedFile;
  return engine::Repair(request, io);
}
