#include "tools/keyboard.h"

#include <cstdint>

#include "platform/keyboard_platform.h"

namespace {

// The extended code of a key without a character, delivered at the read after its 0.
int PendingSecondCode = -1;

// PC extended codes of F1..F12: plain, with Shift, with Ctrl, with Alt.
constexpr uint8_t kFunctionKeyCodes[4][12] = {
    {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 133, 134},
    {84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 135, 136},
    {94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 137, 138},
    {104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 139, 140},
};

}  // namespace

int FunctionKeyCode(int number, KeyModifier modifier) {
  if (number < 1 || number > 12) return -1;
  return kFunctionKeyCodes[static_cast<int>(modifier)][number - 1];
}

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
