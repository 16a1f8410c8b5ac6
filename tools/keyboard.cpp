#include "tools/keyboard.h"

#include "platform/keyboard_platform.h"

namespace {

// The extended code of a key without a character, delivered at the read after its 0.
int PendingSecondCode = -1;

}  // namespace

int ReadKeyCode() {
  if (PendingSecondCode >= 0) {
    const int code = PendingSecondCode;
    PendingSecondCode = -1;
    return code;
  }
  if (!KeysAreInteractive()) {
    const int byte = ReadInputByte();
    return byte < 0 ? kEndOfInput : byte;
  }
  const int key = ReadInteractiveKey();
  if (key < 0) return kEndOfInput;
  if (key >= kExtendedKeyFlag) {
    PendingSecondCode = key & 0xFF;
    return 0;
  }
  return key;
}

bool KeyWaiting() {
  if (PendingSecondCode >= 0) return true;
  // Input that is not typed at a terminal never counts as a key pressed during the run.
  return KeysAreInteractive() && InteractiveKeyWaiting();
}

void ReadTypedLine(char* out, size_t capacity) {
  BeginTypedLine();
  size_t length = 0;
  bool lastStoredIsCr = false;
  for (;;) {
    const int byte = ReadTypedLineByte();
    if (byte < 0 || byte == '\n') break;
    lastStoredIsCr = false;
    if (length < capacity) {
      out[length++] = static_cast<char>(byte);
      lastStoredIsCr = byte == '\r';
    }
  }
  if (lastStoredIsCr) --length;
  out[length] = '\0';
  EndTypedLine();
}
