#pragma once
// A tool on a pseudo-terminal, started either as the terminal's foreground job or under a
// small job-control shell that takes the terminal back when the tool stops (Ctrl+Z) and
// continues it in the background, as "bg" does, or sends it SIGTERM first, as "kill %1" does.

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

class TerminalJob {
 public:
  enum class Control { None, Background, KillInBackground };

  // Exit codes of the job-control shell beyond those of the tool.
  static constexpr int kEndedBeforeStop = 90;
  static constexpr int kStoppedInBackground = 91;
  static constexpr int kSignalBase = 100;

  // Starts `program` with `arguments` in `directory` on a new pseudo-terminal `columns` wide
  // (0: one that does not say), with the NAME=VALUE settings of `environment` added to ours.
  TerminalJob(const char* program, const std::vector<std::string>& arguments, const std::string& directory,
              Control control = Control::None, unsigned short columns = 0,
              const std::vector<std::string>& environment = {});

  // Kills a run that has not been waited for and closes the terminal.
  ~TerminalJob();

  TerminalJob(const TerminalJob&) = delete;
  TerminalJob& operator=(const TerminalJob&) = delete;

  // Reads until `text` appears after what an earlier wait found (true) or 30 seconds have
  // passed (false).
  bool WaitFor(const std::string& text);

  // Types the keys at the terminal; false when the terminal did not take them all.
  bool Type(const std::string& keys);

  // Waits for the end of the run (of the job-control shell, if any), collecting its output,
  // and returns its wait status.
  int Wait();

  // Sends the signal to the tool (to the job-control shell under a Control other than None).
  void Signal(int signalNumber) const;

  // Makes the terminal `columns` wide, as a resized window does (its job gets SIGWINCH).
  void Resize(unsigned short columns) const;

  // The terminal's current settings.
  termios Settings() const;

  // What the tool wrote, with the terminal's CR before each LF taken out again.
  const std::string& output() const { return text_; }

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  pid_t child_ = -1;
  int master_ = -1;
  bool waited_ = false;
  std::string text_;
  size_t searchFrom_ = 0;
};
