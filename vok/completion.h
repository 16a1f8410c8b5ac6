#pragma once
// Shell completion scripts made from vok's own table of commands and options, so that what
// a shell offers is always what `--help` lists.

#include <string>

namespace CLI {
class App;
}

// The completion script of `app` for `shell` ("bash", "zsh" or "fish"); empty for another shell.
std::string CompletionScript(const CLI::App& app, const std::string& shell);
