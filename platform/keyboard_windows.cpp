#include "platform/keyboard_windows.h"

#include "platform/keyboard_platform.h"

namespace {

HANDLE Input = INVALID_HANDLE_VALUE;
bool InputIsConsole = false;

// The console mode found before the typed name switched to echoed line input.
DWORD SavedMode = 0;
bool LineModeSet = false;

// The typed name as the console delivered it, in the ANSI code page of file names: a wide
// character may take up to three bytes.
constexpr DWORD kWideChunk = 128;
char LineBytes[3 * kWideChunk];
int LineLength = 0;
int LinePosition = 0;

constexpr DWORD kCtrlKeys = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
constexpr DWORD kAltKeys = LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED;
constexpr DWORD kModifierKeys = SHIFT_PRESSED | kCtrlKeys | kAltKeys;

// The row of the function-key codes for the modifiers held; -1 for combinations the PC
// convention has no code for.
int FunctionKeyModifier(DWORD state) {
  switch (state & kModifierKeys) {
    case 0: return static_cast<int>(KeyModifier::None);
    case SHIFT_PRESSED: return static_cast<int>(KeyModifier::Shift);
    case LEFT_CTRL_PRESSED:
    case RIGHT_CTRL_PRESSED: return static_cast<int>(KeyModifier::Ctrl);
    case LEFT_ALT_PRESSED:
    case RIGHT_ALT_PRESSED: return static_cast<int>(KeyModifier::Alt);
    default: return -1;
  }
}

// The extended code of a cursor or editing key, which count only without modifiers.
int EditingKeyCode(WORD virtualKey) {
  switch (virtualKey) {
    case VK_HOME: return kKeyHome;
    case VK_UP: return kKeyUp;
    case VK_PRIOR: return kKeyPageUp;
    case VK_LEFT: return kKeyLeft;
    case VK_RIGHT: return kKeyRight;
    case VK_END: return kKeyEnd;
    case VK_DOWN: return kKeyDown;
    case VK_NEXT: return kKeyPageDown;
    case VK_INSERT: return kKeyInsert;
    case VK_DELETE: return kKeyDelete;
    default: return -1;
  }
}

// A typed character as one byte of the console's code page, as a DOS program would get it;
// -1 for a character that code page has no single byte for.
int CharacterCode(WCHAR character) {
  if (character < 0x80) return character;
  char bytes[4];
  BOOL lossy = FALSE;
  const int count = WideCharToMultiByte(GetConsoleCP(), 0, &character, 1, bytes, sizeof bytes, nullptr, &lossy);
  if (count != 1 || lossy) return -1;
  return static_cast<unsigned char>(bytes[0]);
}

}  // namespace

int KeyCodeOfEvent(const KEY_EVENT_RECORD& key) {
  if (!key.bKeyDown) return -1;
  const DWORD state = key.dwControlKeyState;
  if (key.uChar.UnicodeChar != 0) {
    // Alt with a key has no character code (Ctrl+Alt is AltGr, which types characters).
    if ((state & kAltKeys) != 0 && (state & kCtrlKeys) == 0) return -1;
    return CharacterCode(key.uChar.UnicodeChar);
  }
  const WORD virtualKey = key.wVirtualKeyCode;
  if (virtualKey >= VK_F1 && virtualKey <= VK_F12) {
    const int modifier = FunctionKeyModifier(state);
    if (modifier < 0) return -1;
    return kExtendedKeyFlag | FunctionKeyCode(virtualKey - VK_F1 + 1, static_cast<KeyModifier>(modifier));
  }
  const int code = EditingKeyCode(virtualKey);
  if (code < 0 || (state & kModifierKeys) != 0) return -1;
  return kExtendedKeyFlag | code;
}

void InitKeyboard() {
  Input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Key events come raw from the console in any mode, so the mode stays as found; Ctrl+C
  // keeps ending the run at once through the system's default handling.
  InputIsConsole = Input != nullptr && Input != INVALID_HANDLE_VALUE && GetConsoleMode(Input, &mode) != 0;
}

void RestoreKeyboard() { EndTypedLine(); }

bool KeysAreInteractive() { return InputIsConsole; }

int ReadInteractiveKey() {
  for (;;) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputW(Input, &record, 1, &got) || got == 0) return -1;
    if (record.EventType != KEY_EVENT) continue;
    const int code = KeyCodeOfEvent(record.Event.KeyEvent);
    if (code >= 0) return code;
  }
}

bool InteractiveKeyWaiting() {
  for (;;) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!PeekConsoleInputW(Input, &record, 1, &got) || got == 0) return false;
    if (record.EventType == KEY_EVENT && KeyCodeOfEvent(record.Event.KeyEvent) >= 0) return true;
    // Releases, modifiers alone, mouse and focus events are no key press: drop them so that
    // the press behind them is seen.
    ReadConsoleInputW(Input, &record, 1, &got);
  }
}

int ReadInputByte() {
  unsigned char byte;
  DWORD got = 0;
  // A pipe whose writer has gone fails with ERROR_BROKEN_PIPE: the end of input, too.
  if (!::ReadFile(Input, &byte, 1, &got, nullptr) || got == 0) return -1;
  return byte;
}

void BeginTypedLine() {
  LineLength = LinePosition = 0;
  if (!InputIsConsole || LineModeSet || !GetConsoleMode(Input, &SavedMode)) return;
  SetConsoleMode(Input, SavedMode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  LineModeSet = true;
}

int ReadTypedLineByte() {
  if (!InputIsConsole) return ReadInputByte();
  if (LinePosition == LineLength) {
    // Wide reads, so that the name reaches the file functions in their own code page.
    WCHAR wide[kWideChunk];
    DWORD got = 0;
    if (!ReadConsoleW(Input, wide, kWideChunk, &got, nullptr) || got == 0) return -1;
    LineLength = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(got), LineBytes, sizeof LineBytes, nullptr,
                                     nullptr);
    LinePosition = 0;
    if (LineLength <= 0) {
      LineLength = 0;
      return -1;
    }
  }
  return static_cast<unsigned char>(LineBytes[LinePosition++]);
}

void EndTypedLine() {
  if (!LineModeSet) return;
  SetConsoleMode(Input, SavedMode);
  LineModeSet = false;
}
