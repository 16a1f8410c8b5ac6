/*
 * Asks isatty about standard error; a pipe or a plain file counts as no terminal.
 */
#include <unistd.h>

#include "platform/terminal.h"

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }
