#include "tools/dialogs.h"

#include "tools/console.h"
#include "tools/driver.h"
#include "tools/keyboard.h"

namespace {

constexpr int kEnter = 13;
constexpr int kEsc = 27;

// The keys the overwrite question accepts: bit (n mod 8) of byte (n div 8) stands for
// key code n (CR, Esc, N, Q, Y).
constexpr unsigned char kOverwriteKeys[32] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x40, 0x02, 0x02};

bool IsOverwriteKey(int code) { return (kOverwriteKeys[code / 8] >> (code % 8)) & 1; }

// The next key, upper-cased; the end of input answers as Esc would, so no dialog can
// wait for a key that will never come.
int ReadAnswerKey() {
  FlushConsole();
  const int code = ReadKeyCode();
  if (code == kEndOfInput) return kEsc;
  return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code;
}

}  // namespace

bool AskContinue() {
  Print(ActiveProfile().continuePrompt);
  ClearLineRest();
  for (;;) {
    const int key = ReadAnswerKey();
    if (key == 'N' || key == kEsc) {
      PrintLine("No");
      return false;
    }
    if (key == 'Y' || key == kEnter) {
      PrintLine("Yes");
      return true;
    }
  }
}

OverwriteAnswer AskOverwrite(const char* name, bool offerNo) {
  Str255 prompt("File ");
  prompt.Append(name);
  prompt.Append(" already exists. Overwrite? (Yes/");
  Print(prompt.c_str());
  if (offerNo) Print("No/");
  Print("Quit) ");
  ClearLineRest();
  int key;
  do {
    key = ReadAnswerKey();
  } while (!IsOverwriteKey(key) || (key == 'N' && !offerNo));
  if (key == 'Y' || key == kEnter) {
    PrintLine("Yes");
    return OverwriteAnswer::Replace;
  }
  if (key == 'N') {
    PrintLine("No");
    return OverwriteAnswer::Rename;
  }
  return OverwriteAnswer::Quit;
}

Str255 ReadNewName() {
  PrintLine("Type another name:");
  char typed[127];
  FlushConsole();
  ReadTypedLine(typed, 126);
  return Str255(typed);
}

void PauseOnKey() {
  // Called before each chunk of a repair: the console shows the work chunk by chunk.
  FlushConsole();
  if (!KeyWaiting()) return;
  ReadKeyCode();
  PrintLine("Press a key to continue...");
  FlushConsole();
  ReadKeyCode();
}
