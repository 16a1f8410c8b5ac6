// Console key events of Windows become the key codes of the PC convention: characters as
// they are, keys without one as the flag plus their extended code, everything else nothing.

#include <gtest/gtest.h>

#include "platform/keyboard_platform.h"
#include "platform/keyboard_windows.h"

namespace {

// Builds a press from a zeroed record, so the scan code, which is not set here, stays 0: the codes
// expected below have to come from the virtual key, the character and the modifier state alone.
KEY_EVENT_RECORD KeyDown(WORD virtualKey, WCHAR character, DWORD state = 0) {
  KEY_EVENT_RECORD key = {};
  key.bKeyDown = TRUE;
  key.wRepeatCount = 1;
  key.wVirtualKeyCode = virtualKey;
  key.uChar.UnicodeChar = character;
  key.dwControlKeyState = state;
  return key;
}

TEST(KeyboardWindows, ConsoleKeyEventsGiveThePcCodes) {
  struct Case {
    const char* what;
    KEY_EVENT_RECORD key;
    // -1 stands for an event that gives no key code.
    int code;
  };
  // Modifiers pick the function key's code: F1 is 59 plain, while Shift+F6 is 89, five above
  // Shift+F1's 84. Right Alt with left Ctrl is AltGr and keeps its character, but left Alt alone
  // voids the 'y' the record still carries.
  const Case cases[] = {
      {"a letter", KeyDown('Y', L'y'), 'y'},
      {"Enter", KeyDown(VK_RETURN, L'\r'), 13},
      {"Esc", KeyDown(VK_ESCAPE, 27), 27},
      {"AltGr types its character", KeyDown('Q', L'@', RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED), '@'},
      {"Page Down", KeyDown(VK_NEXT, 0), kExtendedKeyFlag | 81},
      {"Up with Num Lock on", KeyDown(VK_UP, 0, NUMLOCK_ON | ENHANCED_KEY), kExtendedKeyFlag | 72},
      {"Delete", KeyDown(VK_DELETE, 0, ENHANCED_KEY), kExtendedKeyFlag | 83},
      {"F1", KeyDown(VK_F1, 0), kExtendedKeyFlag | 59},
      {"Shift+F6", KeyDown(VK_F6, 0, SHIFT_PRESSED), kExtendedKeyFlag | 89},
      {"Ctrl+F12", KeyDown(VK_F12, 0, RIGHT_CTRL_PRESSED), kExtendedKeyFlag | 138},
      {"Alt+F4", KeyDown(VK_F4, 0, LEFT_ALT_PRESSED), kExtendedKeyFlag | 107},
      {"Shift+Ctrl+F1 has no code", KeyDown(VK_F1, 0, SHIFT_PRESSED | LEFT_CTRL_PRESSED), -1},
      {"Ctrl+Up has no code", KeyDown(VK_UP, 0, LEFT_CTRL_PRESSED), -1},
      {"Alt with a letter has no code", KeyDown('Y', L'y', LEFT_ALT_PRESSED), -1},
      {"Shift alone", KeyDown(VK_SHIFT, 0, SHIFT_PRESSED), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyCodeOfEvent(c.key), c.code) << c.what;

  // Same record as the first case, which gives 'y', so only the cleared bKeyDown can account for
  // -1.
  KEY_EVENT_RECORD release = KeyDown('Y', L'y');
  release.bKeyDown = FALSE;
  EXPECT_EQ(KeyCodeOfEvent(release), -1) << "a release";
}

}  // namespace
