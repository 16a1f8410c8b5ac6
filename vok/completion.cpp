#include "vok/completion.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <vector>

namespace {

// What a shell needs to know of one option or argument.
struct Choice {
  std::vector<std::string> names;   // "-j", "--jobs"; empty for a positional argument
  std::string description;
  bool takesValue = false;
  bool isPath = false;              // its value names a file or folder
  std::vector<std::string> values;  // the only values it takes, when it has such a list
};

// What a shell needs to know of one command.
struct Command {
  std::string name;
  std::string description;
  std::vector<Choice> options;
  std::vector<Choice> arguments;
};

// The fixed values a validator lists as "{12,6}" in an option's type name.
std::vector<std::string> ListedValues(const std::string& typeName) {
  const auto open = typeName.find('{');
  // A search that starts at npos finds nothing, so a missing opening brace also leaves close at
  // npos. For "{12,6}" open is 0 and close is 5, and the four characters between them split into
  // "12" and "6".
  const auto close = typeName.find('}', open);
  std::vector<std::string> values;
  if (open == std::string::npos || close == std::string::npos) return values;
  std::stringstream list(typeName.substr(open + 1, close - open - 1));
  for (std::string value; std::getline(list, value, ',');) {
    if (!value.empty()) values.push_back(value);
  }
  return values;
}

// CLI11 keeps names without their dashes, so they are put back here; the writers match and print
// the names as a user types them.
Choice ChoiceOf(const CLI::Option& option) {
  Choice choice;
  for (const auto& name : option.get_snames()) choice.names.push_back("-" + name);
  for (const auto& name : option.get_lnames()) choice.names.push_back("--" + name);
  choice.description = option.get_description();
  // A flag expects no items, so its maximum is 0 and the word after it is completed as usual.
  choice.takesValue = option.get_items_expected_max() > 0;
  const std::string typeName = option.get_type_name();
  // The type name may carry more text after its first word, so the list is searched for anywhere
  // in it and PATH or FILE only as a prefix. A list of values wins over a path: isPath and values
  // are never both set.
  choice.values = ListedValues(typeName);
  // Options and arguments typed PATH or FILE take names of the file system; so does a
  // positional argument left without a type name (vok's PATH).
  choice.isPath = choice.values.empty() && (typeName.rfind("PATH", 0) == 0 || typeName.rfind("FILE", 0) == 0 ||
                                            (option.get_positional() && typeName.empty()));
  return choice;
}

Command CommandOf(const CLI::App& app) {
  Command command;
  command.name = app.get_name();
  command.description = app.get_description();
  for (const CLI::Option* option : app.get_options()) {
    // An option that has a dashed name goes with the options, even if it can also be given by
    // position; only purely positional ones become arguments.
    if (option->nonpositional()) {
      command.options.push_back(ChoiceOf(*option));
    } else {
      command.arguments.push_back(ChoiceOf(*option));
    }
  }
  return command;
}

// A text in single quotes for a POSIX shell or fish.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  // Nothing can be escaped inside POSIX single quotes, so the quote is closed, an escaped one is
  // added and a new quote opened: don't becomes 'don'\''t'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// fish reads \' inside single quotes, not the POSIX close-and-reopen.
std::string FishQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // The backslash is doubled too, or one in the text would be read together with the character
    // after it. Here don't becomes 'don\'t'.
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string Joined(const std::vector<std::string>& words, const char* between = " ") {
  std::string joined;
  // With "|" between them, "-j" and "--jobs" give "-j|--jobs", which bash reads as one case
  // pattern for both names.
  for (const auto& word : words) joined += (joined.empty() ? "" : between) + word;
  return joined;
}

// The bash line that offers the names of the file system starting with the word at the cursor,
// one reply each, spaces and all; bash quotes them and marks folders as it inserts them.
constexpr char kBashFileReply[] = "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")";

// The bash line that offers those of `words` (quoted for the shell) that start with the word at
// the cursor.
std::string BashWordReply(const std::string& words) {
  return "mapfile -t COMPREPLY < <(compgen -W " + words + " -- \"$cur\")";
}

std::string BashScript(const Command& top, const std::vector<Command>& commands) {
  std::ostringstream out;
  std::vector<std::string> names;
  for (const auto& command : commands) names.push_back(command.name);
  out << "# bash completion for " << top.name << "; made by '" << top.name << " completion bash'\n"
      << "_" << top.name << "() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command='' i\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    case ${COMP_WORDS[i]} in\n"
      << "      " << Joined(names, "|") << ") command=${COMP_WORDS[i]}; break ;;\n"
      << "    esac\n"
      << "  done\n"
      << "  local options='' values='' paths=''\n"
      << "  case $command in\n";
  const auto writeCommand = [&](const std::string& label, const Command& command, bool listCommands) {
    std::vector<std::string> optionNames;
    for (const auto& option : command.options) optionNames.insert(optionNames.end(), option.names.begin(), option.names.end());
    out << "    " << label << ")\n"
        << "      options=" << Quoted(Joined(optionNames)) << "\n";
    // The value an option wants comes before anything else; one without a list of values is
    // the user's to type, with nothing offered.
    std::ostringstream values;
    for (const auto& option : command.options) {
      if (!option.takesValue) continue;
      values << "        " << Joined(option.names, "|") << ")\n          ";
      if (option.isPath) {
        values << kBashFileReply;
      } else if (!option.values.empty()) {
        values << BashWordReply(Quoted(Joined(option.values)));
      } else {
        values << "COMPREPLY=()";
      }
      values << "; return ;;\n";
    }
    if (!values.str().empty()) out << "      case $prev in\n" << values.str() << "      esac\n";
    if (listCommands) out << "      values=" << Quoted(Joined(names)) << "\n";
    for (const auto& argument : command.arguments) {
      if (argument.isPath) out << "      paths=1\n";
      if (!argument.values.empty()) out << "      values=" << Quoted(Joined(argument.values)) << "\n";
    }
    out << "      ;;\n";
  };
  writeCommand("''", top, true);
  for (const auto& command : commands) writeCommand(command.name, command, false);
  out << "  esac\n"
      << "  if [[ $cur == -* ]]; then\n"
      << "    " << BashWordReply("\"$options\"") << "\n"
      << "  elif [[ -n $paths ]]; then\n"
      << "    " << kBashFileReply << "\n"
      << "  else\n"
      << "    " << BashWordReply("\"$values\"") << "\n"
      << "  fi\n"
      << "}\n"
      // Only the replies that are names of files are taken as such (compopt above): a command
      // or option word is never given a folder's closing slash.
      << "complete -F _" << top.name << " " << top.name << "\n";
  return out.str();
}

// A description inside zsh's [...] of an _arguments item: brackets and colons escaped.
std::string ZshDescription(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // The backslash is escaped as well, so that one in the text does not swallow the character
    // after it.
    if (c == '[' || c == ']' || c == ':' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The _arguments items of a command's options and arguments, one quoted word each.
std::vector<std::string> ZshArgumentItems(const Command& command) {
  std::vector<std::string> items;
  for (const auto& option : command.options) {
    // The names in parentheses exclude each other: once -j is on the line, zsh offers neither -j
    // nor --jobs again. A single name needs no such group.
    const std::string exclusive = option.names.size() > 1 ? "(" + Joined(option.names) + ")" : "";
    std::string action;
    if (option.takesValue) {
      // The part after the second colon is the action. At most one of the two below is added,
      // since a path has no listed values; with neither, zsh only knows that a value follows.
      action = ":value:";
      if (option.isPath) action += "_files";
      if (!option.values.empty()) action += "(" + Joined(option.values) + ")";
    }
    for (const auto& name : option.names) {
      items.push_back(Quoted(exclusive + name + "[" + ZshDescription(option.description) + "]" + action));
    }
  }
  for (const auto& argument : command.arguments) {
    std::string action = argument.isPath ? "_files" : "";
    if (!argument.values.empty()) action = "(" + Joined(argument.values) + ")";
    // The star makes the item stand for all remaining positional words, so files are offered for
    // the second path as for the first.
    items.push_back(Quoted("*:" + ZshDescription(argument.description) + ":" + action));
  }
  return items;
}

std::string ZshScript(const Command& top, const std::vector<Command>& commands) {
  std::ostringstream out;
  const std::string function = "_" + top.name;
  out << "#compdef " << top.name << "\n"
      << "# zsh completion for " << top.name << "; made by '" << top.name << " completion zsh'\n"
      << function << "() {\n"
      << "  local curcontext=$curcontext state line\n"
      << "  typeset -A opt_args\n"
      << "  _arguments -C";
  for (const auto& item : ZshArgumentItems(top)) out << " \\\n    " << item;
  // The first word selects the command state and the rest the argument state. The double colon
  // narrows the words to those that remain, so the command's own _arguments call below sees only
  // its part; $line[1] still holds the command's name.
  out << " \\\n    '1: :->command' \\\n    '*:: :->argument'\n"
      << "  case $state in\n"
      << "    command)\n"
      << "      local -a commands\n"
      << "      commands=(\n";
  // _describe splits each entry at the colon between the name and its description.
  for (const auto& command : commands) out << "        " << Quoted(command.name + ":" + command.description) << "\n";
  out << "      )\n"
      << "      _describe command commands\n"
      << "      ;;\n"
      << "    argument)\n"
      << "      case $line[1] in\n";
  for (const auto& command : commands) {
    out << "        " << command.name << ")\n          _arguments";
    for (const auto& item : ZshArgumentItems(command)) out << " \\\n            " << item;
    out << "\n          ;;\n";
  }
  out << "      esac\n"
      << "      ;;\n"
      << "  esac\n"
      << "}\n"
      // Autoloaded from fpath the file is the function's body; sourced, it registers itself.
      << "if [[ $funcstack[1] == " << function << " ]]; then\n"
      << "  " << function << " \"$@\"\n"
      << "else\n"
      << "  compdef " << function << " " << top.name << "\n"
      << "fi\n";
  return out.str();
}

// Prints independent complete lines instead of a function; the condition after -n decides when
// each applies. File names are turned off for the whole program first, and -F turns them on again
// where a path is wanted.
std::string FishScript(const Command& top, const std::vector<Command>& commands) {
  std::ostringstream out;
  std::vector<std::string> names;
  for (const auto& command : commands) names.push_back(command.name);
  out << "# fish completion for " << top.name << "; made by '" << top.name << " completion fish'\n"
      << "complete -c " << top.name << " -f\n";
  const auto writeOptions = [&](const Command& command, const std::string& condition) {
    for (const auto& option : command.options) {
      out << "complete -c " << top.name << " -n " << FishQuoted(condition);
      for (const auto& name : option.names) {
        // Both kinds of name begin with a dash, so the double one is tested for: "--jobs" becomes
        // -l jobs and "-j" becomes -s j.
        out << (name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1));
      }
      // Both forms require a value, but -x also keeps file names out, which suits a list of values
      // or free text.
      if (option.takesValue) out << (option.isPath ? " -r -F" : " -x");
      if (!option.values.empty()) out << " -a " << FishQuoted(Joined(option.values));
      out << " -d " << FishQuoted(option.description) << "\n";
    }
    for (const auto& argument : command.arguments) {
      out << "complete -c " << top.name << " -n " << FishQuoted(condition);
      if (argument.isPath) out << " -F";
      if (!argument.values.empty()) out << " -a " << FishQuoted(Joined(argument.values));
      out << " -d " << FishQuoted(argument.description) << "\n";
    }
  };
  // This condition holds until a command is typed, so the top-level options and the command names
  // are offered only up to then; each command's own options wait for its name.
  writeOptions(top, "__fish_use_subcommand");
  for (const auto& command : commands) {
    out << "complete -c " << top.name << " -n __fish_use_subcommand -a " << command.name << " -d "
        << FishQuoted(command.description) << "\n";
    writeOptions(command, "__fish_seen_subcommand_from " + command.name);
  }
  return out.str();
}

}  // namespace

std::string CompletionScript(const CLI::App& app, const std::string& shell) {
  const Command top = CommandOf(app);
  std::vector<Command> commands;
  // With a filter CLI11 goes through all defined subcommands; without one it would return only
  // those parsed in this run.
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(CommandOf(*command));
  }
  if (shell == "bash") return BashScript(top, commands);
  if (shell == "zsh") return ZshScript(top, commands);
  if (shell == "fish") return FishScript(top, commands);
  return {};
}
