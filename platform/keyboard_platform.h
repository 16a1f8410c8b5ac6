#pragma once
// The operating system's side of key and line input, one implementation per platform
// (keyboard_posix.cpp, keyboard_windows.cpp); the tools' key reader turns what they deliver
// into key codes.

#include <cstdint>

// Extended codes of the PC keyboard convention for keys without a character.
inline constexpr int kKeyHome = 71;
inline constexpr int kKeyUp = 72;
inline constexpr int kKeyPageUp = 73;
inline constexpr int kKeyLeft = 75;
inline constexpr int kKeyRight = 77;
inline constexpr int kKeyEnd = 79;
inline constexpr int kKeyDown = 80;
inline constexpr int kKeyPageDown = 81;
inline constexpr int kKeyInsert = 82;
inline constexpr int kKeyDelete = 83;

// The modifier held with a function key, which selects its row of extended codes.
enum class KeyModifier { None, Shift, Ctrl, Alt };

// PC extended codes of F1..F12: plain, with Shift, with Ctrl, with Alt.
inline constexpr uint8_t kFunctionKeyCodes[4][12] = {
    {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 133, 134},
    {84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 135, 136},
    {94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 137, 138},
    {104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 139, 140},
};

// The extended code of function key F`number` (1 to 12) with the modifier; -1 outside F1..F12.
constexpr int FunctionKeyCode(int number, KeyModifier modifier) {
  if (number < 1 || number > 12) return -1;
  return kFunctionKeyCodes[static_cast<int>(modifier)][number - 1];
}

// What ReadInteractiveKey returns for a key without a character: the flag plus its extended
// code, delivered to the caller as 0 and then the code.
inline constexpr int kExtendedKeyFlag = 0x100;

// Puts a terminal on standard input into single-key mode and arranges that its settings
// come back on every way out, signals included. Does nothing for other inputs.
void InitKeyboard();

// Gives the terminal back the settings InitKeyboard found, unless the run is in the
// background, where the shell owns the terminal; safe to call more than once.
void RestoreKeyboard();

// True when keys come from a terminal or console the user types at, false for a pipe or a
// file (or a run in the background), whose bytes are keys one by one.
bool KeysAreInteractive();

// Waits for the next key typed at the terminal or console: its character code (0 to 255),
// kExtendedKeyFlag | extended code, or -1 at the end of input or after a failure.
int ReadInteractiveKey();

// True when a key typed at the terminal or console is waiting; never waits.
bool InteractiveKeyWaiting();

// Reads one byte of standard input; -1 at the end of input or after a failure.
int ReadInputByte();

// Switches the terminal or console to echoed line input for the typed name (nothing to do
// for a pipe or a file).
void BeginTypedLine();

// The next byte of the typed line, the line end included; -1 at the end of input.
int ReadTypedLineByte();

// Returns the terminal or console to single keys after the typed name.
void EndTypedLine();
