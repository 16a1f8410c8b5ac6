// Keys in the fuzz targets: every question is answered "Y", no key is pressed during a
// run, and a typed name would be empty.

#include "tools/keyboard.h"

void InitKeyboard() {}

void RestoreKeyboard() {}

int ReadKeyCode() { return 'Y'; }

bool KeyWaiting() { return false; }

void ReadTypedLine(char* out, size_t) { out[0] = '\0'; }
