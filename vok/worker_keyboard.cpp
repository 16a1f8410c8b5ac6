// Keys inside a worker: nobody is there to ask. Every question gets "Y", which lets a
// repair go past its opening warning; what vok then checks of the result decides. No key
// is pressed during a run, and a typed name would be empty.

#include "common/keyboard.h"

void InitKeyboard() {}

void RestoreKeyboard() {}

int ReadKeyCode() { return 'Y'; }

bool KeyWaiting() { return false; }

void ReadTypedLine(char* out, size_t) { out[0] = '\0'; }
