#pragma once
// The translation of Windows console key events into key codes, open to the tests.

#include <windows.h>

// The key code that a console key event delivers: its character in the console's code
// page, kExtendedKeyFlag | the PC extended code for a key without a character, or -1 for
// an event that is no key press of its own (a release, a modifier alone, an unknown key).
int KeyCodeOfEvent(const KEY_EVENT_RECORD& key);
