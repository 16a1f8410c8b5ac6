#pragma once
// The check both tools' end-to-end tests make of V: on each case's files it writes nothing,
// asks nothing, prints what R prints for the same files and ends with its exit code. POSIX only.

#include <span>
#include <string>
#include <vector>

// One kind of HostFile and Vok file with what V must make of it.
struct VerifyCase {
  const char* what;
  std::string host;
  std::string vok;
  std::vector<std::string> arguments;
  int exitCode;
  std::string head;  // after the banner, up to the chunk lines
  bool analysed;     // the chunk loop ran: R's chunk and block lines follow the head
  std::string tail;
};

// The tool under test and the folder it runs in.
struct VerifySetting {
  std::string program;
  std::string directory;
  std::string hostName;           // the name each case's HostFile is written under
  std::string vokName;            // the name each case's Vok file is written under
  std::string repairVokArgument;  // R's Vok file argument for a case whose V names none
  std::string banner;             // what the tool prints first on every run
  std::string repairAnswers;      // the input that answers every question of R with Yes
};

// For each case: writes its files and runs V in the folder made read-only with both of
// them (a question would read "n" and end the run), expecting the folder unchanged; then
// runs R on the same files into "fixed.out", which it removes, and expects V's output to be
// the banner, the head, R's chunk and block lines where the case was analysed and the tail,
// and V's exit code to be the case's.
void ExpectVerifyReadOnlyAndAsRepairSees(const VerifySetting& setting, std::span<const VerifyCase> cases);
