#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files_platform.h"
#include "platform/keyboard_platform.h"

namespace {

bool InputIsTerminal = false;
bool TerminalChanged = false;
termios SavedSettings;

// How long the rest of an escape sequence may take to arrive before a lone Esc is
// taken as the Esc key.
constexpr int kSequenceWaitMs = 40;

void ApplySettings(const termios& settings) {
  while (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0 && errno == EINTR) {
  }
}

termios SingleKeySettings() {
  termios singleKey = SavedSettings;
  singleKey.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  singleKey.c_lflag |= ISIG;  // Ctrl+C still ends the run at once
  singleKey.c_cc[VMIN] = 1;
  singleKey.c_cc[VTIME] = 0;
  return singleKey;
}

bool InForeground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// Changes the terminal only while the run is in the foreground. From the background the
// shell owns the terminal, and the change would stop the run with SIGTTOU, at its very end
// or in the handler meant to end it, so that it could neither end nor be killed. SIGTTOU
// stays blocked from the test to the change, so that a move to the background in between
// cannot stop the run either; safe in signal handlers.
void ApplySettingsInForeground(const termios& settings) {
  sigset_t ttou;
  sigset_t previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &previous);
  if (InForeground()) ApplySettings(settings);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void RestoreAndDie(int signalNumber) {
  RemovePartialFileOnSignal();
  if (TerminalChanged) ApplySettingsInForeground(SavedSettings);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Ctrl+Z: hand the shell its terminal settings while the run is stopped.
void StopWithTerminalRestored(int) {
  const int savedErrno = errno;
  ApplySettingsInForeground(SavedSettings);
  signal(SIGTSTP, SIG_DFL);
  sigset_t stopOnly;
  sigemptyset(&stopOnly);
  sigaddset(&stopOnly, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stopOnly, nullptr);
  raise(SIGTSTP);
  // Execution resumes here when the run is continued.
  signal(SIGTSTP, StopWithTerminalRestored);
  errno = savedErrno;
}

// Continued: take single keys back, but only in the foreground, where the terminal is ours
// (changing it from the background would stop the run again).
void ResumeSingleKeys(int) {
  const int savedErrno = errno;
  ApplySettingsInForeground(SingleKeySettings());
  errno = savedErrno;
}

// Reads one byte; -1 at the end of input or on an error.
int ReadByte() {
  for (;;) {
    unsigned char byte;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool InputReadyWithin(int milliseconds) {
  pollfd request{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    const int ready = poll(&request, 1, milliseconds);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

// Reads a byte that belongs to an escape sequence; -1 when none follows in time.
int ReadSequenceByte() {
  if (!InputReadyWithin(kSequenceWaitMs)) return -1;
  return ReadByte();
}

// The extended code of F`number` with the xterm modifier parameter (2 Shift, 3 Alt, 5 Ctrl);
// -1 for combinations the PC convention has no code for.
int XtermFunctionKeyCode(int number, int modifier) {
  switch (modifier) {
    case 0:
    case 1: return FunctionKeyCode(number, KeyModifier::None);
    case 2: return FunctionKeyCode(number, KeyModifier::Shift);
    case 5: return FunctionKeyCode(number, KeyModifier::Ctrl);
    case 3: return FunctionKeyCode(number, KeyModifier::Alt);
    default: return -1;
  }
}

// Extended code of a cursor key named by the final letter of its sequence.
int CursorLetterCode(int letter) {
  switch (letter) {
    case 'A': return kKeyUp;
    case 'B': return kKeyDown;
    case 'C': return kKeyRight;
    case 'D': return kKeyLeft;
    case 'H': return kKeyHome;
    case 'F': return kKeyEnd;
    default: return -1;
  }
}

// Extended code of an "ESC [ n ~" key.
int TildeKeyCode(int number, int modifier) {
  switch (number) {
    case 1:
    case 7: return modifier <= 1 ? kKeyHome : -1;
    case 4:
    case 8: return modifier <= 1 ? kKeyEnd : -1;
    case 2: return modifier <= 1 ? kKeyInsert : -1;
    case 3: return modifier <= 1 ? kKeyDelete : -1;
    case 5: return modifier <= 1 ? kKeyPageUp : -1;
    case 6: return modifier <= 1 ? kKeyPageDown : -1;
    case 11: case 12: case 13: case 14: return XtermFunctionKeyCode(number - 10, modifier);
    case 15: return XtermFunctionKeyCode(5, modifier);
    case 17: case 18: case 19: case 20: case 21: return XtermFunctionKeyCode(number - 11, modifier);
    case 23: case 24: return XtermFunctionKeyCode(number - 12, modifier);
    default: return -1;
  }
}

// Reads the rest of a sequence that began with ESC and `introducer` and returns the
// extended code of its key, or -1 when the sequence is unknown or cut off; either way
// the whole sequence has been consumed.
int ReadEscapeSequence(int introducer) {
  if (introducer == 'O') {
    const int final = ReadSequenceByte();
    if (final >= 'P' && final <= 'S') return XtermFunctionKeyCode(final - 'P' + 1, 0);
    return CursorLetterCode(final);
  }
  // CSI: parameters of digits and ';', then one final byte in 0x40..0x7E.
  int parameters[2] = {0, 0};
  int parameterCount = 0;
  bool anyDigit = false;
  for (int length = 0;; ++length) {
    const int byte = ReadSequenceByte();
    if (byte < 0) return -1;
    if (byte >= '0' && byte <= '9') {
      anyDigit = true;
      if (parameterCount < 2 && parameters[parameterCount] < 1000) {
        parameters[parameterCount] = parameters[parameterCount] * 10 + (byte - '0');
      }
      continue;
    }
    if (byte == ';') {
      ++parameterCount;
      continue;
    }
    if (byte >= 0x20 && byte <= 0x3F) continue;  // other parameter or intermediate bytes
    if (byte < 0x40 || byte > 0x7E) return -1;   // not a sequence after all
    if (byte == '[' && length == 0) {
      // The Linux console sends F1..F5 as ESC [ [ A..E.
      const int letter = ReadSequenceByte();
      return letter >= 'A' && letter <= 'E' ? XtermFunctionKeyCode(letter - 'A' + 1, 0) : -1;
    }
    const int modifier = parameterCount >= 1 ? parameters[1] : 0;
    if (byte == '~') return anyDigit ? TildeKeyCode(parameters[0], modifier) : -1;
    if (byte >= 'P' && byte <= 'S') return XtermFunctionKeyCode(byte - 'P' + 1, modifier);
    return modifier <= 1 ? CursorLetterCode(byte) : -1;
  }
}

}  // namespace

void InitKeyboard() {
  // A run started in the background leaves the terminal alone, so that it is not stopped for
  // touching it, and reads its input plainly.
  InputIsTerminal = isatty(STDIN_FILENO) != 0 && InForeground();
  if (!InputIsTerminal || tcgetattr(STDIN_FILENO, &SavedSettings) != 0) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RestoreAndDie;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  action.sa_handler = StopWithTerminalRestored;
  sigaction(SIGTSTP, &action, nullptr);
  action.sa_handler = ResumeSingleKeys;
  sigaction(SIGCONT, &action, nullptr);
  TerminalChanged = true;
  ApplySettings(SingleKeySettings());
}

void RestoreKeyboard() {
  if (TerminalChanged) ApplySettingsInForeground(SavedSettings);
}

bool KeysAreInteractive() { return InputIsTerminal; }

int ReadInteractiveKey() {
  for (;;) {
    const int byte = ReadByte();
    if (byte != 0x1b) return byte;  // a character, or -1 at the end
    const int next = ReadSequenceByte();
    if (next < 0) return 0x1b;  // a lone Esc
    if (next == '[' || next == 'O') {
      const int code = ReadEscapeSequence(next);
      if (code < 0) continue;  // unknown keys are dropped whole
      return kExtendedKeyFlag | code;
    }
    // Esc followed by another key (Alt+key): no PC code, dropped.
  }
}

bool InteractiveKeyWaiting() { return InputReadyWithin(0); }

int ReadInputByte() { return ReadByte(); }

void BeginTypedLine() {
  if (!TerminalChanged) return;
  termios lineMode;
  tcgetattr(STDIN_FILENO, &lineMode);
  lineMode.c_lflag |= ICANON | ECHO;
  ApplySettings(lineMode);
}

int ReadTypedLineByte() { return ReadByte(); }

void EndTypedLine() {
  if (TerminalChanged) ApplySettings(SingleKeySettings());
}
