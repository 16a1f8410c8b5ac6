// The manual pages against the programs. Every text a program's page (section 1) says the
// program prints must be printed by a run of the programs that the end-to-end tests made,
// or, for the few texts no run can reach (kBeyondRuns, each with why), stand in the program
// as built; and every exit code listed under EXIT STATUS must be the exit code of a run.
//
// What a page says a program prints:
//  - every text in typographic quotes (\(lq ... \(rq) of more than one character; a single
//    character names a key or a separator, not a message;
//  - the tag of each entry of DIAGNOSTICS, QUESTIONS AND KEYS and CLASSES (the words vok
//    reports a file's class with);
//  - every line of an example block (.EX), which must be a whole line of some run's output,
//    except in EXAMPLES and after a comment that holds "not program output" (commands).
// Italic parts are placeholders for what the program fills in. Section 5 pages describe
// files, not what programs print, and are not read.
//
// The runs come from this ctest run (tests/program_runs.h); the check runs after the
// end-to-end tests, as the cleanup of their fixture, and a partial run leaves texts unseen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_runs.h"

namespace {

// A stretch of a page's text: as written, or a placeholder (italic) for a value.
struct Piece {
  std::string text;
  bool placeholder = false;
};

// A text that a page says a program prints.
struct PrintedText {
  std::string where;  // page:line
  std::vector<Piece> pieces;
  bool wholeLine = false;  // a line of an example output, not a part of one
};

// An exit code that a page lists, with the options (first letters of the first argument)
// of the list it stands in; no letters: any run of the program.
struct ListedExitCode {
  std::string where;
  std::string options;
  int code = 0;
};

struct PageClaims {
  std::vector<PrintedText> texts;
  std::vector<ListedExitCode> exitCodes;
};

// The quote marks once escapes are rendered; bytes no page uses.
constexpr char kOpenQuote = '\x01';
constexpr char kCloseQuote = '\x02';

std::string Display(const std::vector<Piece>& pieces) {
  std::string shown;
  for (const Piece& piece : pieces) shown += piece.placeholder ? "<" + piece.text + ">" : piece.text;
  return shown;
}

// Renders roff text into pieces: escapes become characters, \fI starts a placeholder and
// \fB, \fR or \fP ends it. `font` is the font the text starts in and is left in.
void AppendRendered(const std::string& text, char& font, std::vector<Piece>& pieces) {
  char previousFont = 'R';
  const auto append = [&](const std::string& characters) {
    const bool placeholder = font == 'I';
    if (pieces.empty() || pieces.back().placeholder != placeholder) pieces.push_back({"", placeholder});
    pieces.back().text += characters;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      append(std::string(1, text[i]));
      continue;
    }
    const char escape = text[++i];
    if (escape == 'f' && i + 1 < text.size()) {
      const char next = text[++i];
      const char chosen = next == 'P' ? previousFont : next;
      previousFont = font;
      font = chosen;
    } else if (escape == '(' && i + 2 < text.size()) {
      const std::string name = text.substr(i + 1, 2);
      i += 2;
      static const std::map<std::string, std::string> kNamed = {
          {"lq", std::string(1, kOpenQuote)}, {"rq", std::string(1, kCloseQuote)}, {"dq", "\""},
          {"mu", "\xC3\x97"},                 {"em", "\xE2\x80\x94"},              {"aq", "'"}};
      const auto found = kNamed.find(name);
      append(found == kNamed.end() ? "?" : found->second);
    } else if (escape == '&' || escape == '%' || escape == 'c' || escape == '|' || escape == '^') {
      // Zero-width marks.
    } else if (escape == 'e' || escape == '\\') {
      append("\\");
    } else if (escape == ' ' || escape == '~') {
      append(" ");
    } else {
      append(std::string(1, escape));  // \- and any other: the character itself
    }
  }
}

// The arguments of a macro line, split as roff splits them.
std::vector<std::string> MacroArguments(const std::string& rest) {
  std::vector<std::string> arguments;
  std::string current;
  bool inQuotes = false, any = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (inQuotes && c == '"') {
      if (i + 1 < rest.size() && rest[i + 1] == '"') {
        current += '"';
        ++i;
      } else {
        inQuotes = false;
      }
    } else if (!inQuotes && c == '"' && !any) {
      inQuotes = any = true;
    } else if (!inQuotes && (c == ' ' || c == '\t')) {
      if (any) arguments.push_back(current);
      current.clear();
      any = false;
    } else {
      if (c == '\\' && i + 1 < rest.size()) current += rest[i++];
      current += rest[i];
      any = true;
    }
  }
  if (any) arguments.push_back(current);
  return arguments;
}

// The pieces of a font macro line (.B, .I, .BI, .BR, ...), or none for other lines.
bool FontMacroPieces(const std::string& line, std::vector<Piece>& pieces) {
  const size_t space = line.find(' ');
  const std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
  static const std::set<std::string> kFontMacros = {"B", "I", "BI", "IB", "BR", "RB", "IR", "RI"};
  if (!kFontMacros.contains(macro)) return false;
  const std::vector<std::string> arguments = MacroArguments(space == std::string::npos ? "" : line.substr(space + 1));
  for (size_t i = 0; i < arguments.size(); ++i) {
    // One font: the arguments joined by blanks; two: the fonts alternate, nothing between.
    char font = macro.size() == 1 ? macro[0] : macro[i % 2];
    if (macro.size() == 1 && i > 0) AppendRendered(" ", font, pieces);
    AppendRendered(arguments[i], font, pieces);
  }
  return true;
}

// The quoted texts of a stretch of running text.
void TakeQuotes(const std::vector<Piece>& stream, const std::string& where, std::vector<PrintedText>& texts) {
  std::vector<Piece> quote;
  bool inQuote = false;
  for (const Piece& piece : stream) {
    for (char c : piece.text) {
      if (c == kOpenQuote) {
        inQuote = true;
        quote.clear();
      } else if (c == kCloseQuote && inQuote) {
        inQuote = false;
        size_t length = 0;
        for (const Piece& part : quote) length += part.text.size();
        if (length > 1) texts.push_back({where, quote, false});
      } else if (inQuote) {
        if (quote.empty() || quote.back().placeholder != piece.placeholder) quote.push_back({"", piece.placeholder});
        quote.back().text += c;
      }
    }
  }
}

// Reads what a page of section 1 says its program prints and which exit codes it lists.
PageClaims ReadPage(const std::string& pageName, const std::string& roff) {
  PageClaims claims;
  std::istringstream lines(roff);
  std::string line, section, exitOptions;
  int number = 0;
  bool inExample = false, skipExample = false, nextExampleIsCommands = false, tagNext = false;
  std::vector<Piece> stream;
  std::string streamWhere;
  const auto flush = [&] {
    TakeQuotes(stream, streamWhere, claims.texts);
    if (section == "EXIT STATUS") {
      // "For B and R:" names the options the list after it is about.
      std::string text;
      for (const Piece& piece : stream) text += piece.text;
      text.erase(0, text.find_first_not_of(' '));
      if (text.starts_with("For ") && text.find(':') != std::string::npos) {
        exitOptions.clear();
        std::istringstream words(text.substr(4, text.find(':') - 4));
        for (std::string word; words >> word;) {
          while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.back()))) word.pop_back();
          if (word.size() == 1 && std::isupper(static_cast<unsigned char>(word[0]))) exitOptions += word;
        }
      }
    }
    stream.clear();
  };
  while (std::getline(lines, line)) {
    ++number;
    const std::string where = pageName + ":" + std::to_string(number);
    if (line.starts_with(".\\\"") || line.starts_with("'\\\"")) {
      if (line.find("not program output") != std::string::npos) nextExampleIsCommands = true;
      continue;
    }
    if (inExample) {
      if (line.starts_with(".EE")) {
        inExample = false;
      } else if (!skipExample && !line.empty()) {
        PrintedText text{where, {}, true};
        char font = 'R';
        AppendRendered(line, font, text.pieces);
        claims.texts.push_back(text);
      }
      continue;
    }
    if (line.starts_with(".EX")) {
      flush();
      inExample = true;
      skipExample = nextExampleIsCommands || section == "EXAMPLES";
      nextExampleIsCommands = false;
      continue;
    }
    std::vector<Piece> pieces;
    const bool fontMacro = line.starts_with(".") && FontMacroPieces(line, pieces);
    if (line.starts_with(".") && !fontMacro) {
      flush();
      if (line.starts_with(".SH")) {
        const auto arguments = MacroArguments(line.substr(3));
        section.clear();
        for (const auto& word : arguments) section += (section.empty() ? "" : " ") + word;
        exitOptions.clear();
      }
      tagNext = line.starts_with(".TP") || line.starts_with(".TQ");
      continue;
    }
    if (!fontMacro) {
      char font = 'R';
      AppendRendered(line, font, pieces);
    }
    if (tagNext) {
      tagNext = false;
      std::string text;
      for (const Piece& piece : pieces) text += piece.text;
      if (section == "DIAGNOSTICS" || section == "QUESTIONS AND KEYS" || section == "CLASSES") {
        claims.texts.push_back({where, pieces, false});
        continue;
      }
      const bool isCode = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      });
      if (section == "EXIT STATUS" && isCode) {
        claims.exitCodes.push_back({where, exitOptions, std::stoi(text)});
        continue;
      }
    }
    if (stream.empty()) streamWhere = where;
    if (!stream.empty()) stream.push_back({" ", false});
    stream.insert(stream.end(), pieces.begin(), pieces.end());
  }
  flush();
  return claims;
}

bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// How a match must end: anywhere, at the end of the line, or where a word ends.
enum class MatchEnd { Anywhere, LineEnd, WordEnd };

// Whether `pieces[piece...]` match `line` from `at` on: written pieces as they stand,
// placeholders any text of at least one character.
bool MatchesFrom(const std::string& line, const std::vector<Piece>& pieces, size_t piece, size_t at, MatchEnd end) {
  if (piece == pieces.size()) {
    if (end == MatchEnd::LineEnd) return at == line.size();
    if (end == MatchEnd::WordEnd) return at == line.size() || !IsWordCharacter(line[at]);
    return true;
  }
  const Piece& next = pieces[piece];
  if (!next.placeholder) {
    return line.compare(at, next.text.size(), next.text) == 0 &&
           MatchesFrom(line, pieces, piece + 1, at + next.text.size(), end);
  }
  for (size_t after = at + 1; after <= line.size(); ++after) {
    if (MatchesFrom(line, pieces, piece + 1, after, end)) return true;
  }
  return false;
}

// Finds printed texts in what the programs printed.
class PrintedOutput {
 public:
  // Adds what a run printed; lines end at LF, a CR before it dropped.
  void Add(const std::string& output) {
    std::string text = output;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    all_ += '\n' + text + '\n';
  }

  bool Contains(const PrintedText& text) const {
    std::string anchor;
    for (const Piece& piece : text.pieces) {
      if (!piece.placeholder && piece.text.size() > anchor.size()) anchor = piece.text;
    }
    // A part of a line stands as a whole word: "Done." is not the one in "VokDone.Fix".
    const bool wordStart = !text.pieces.front().placeholder && IsWordCharacter(text.pieces.front().text.front());
    const bool wordEnd = !text.pieces.back().placeholder && IsWordCharacter(text.pieces.back().text.back());
    const MatchEnd end = text.wholeLine ? MatchEnd::LineEnd : wordEnd ? MatchEnd::WordEnd : MatchEnd::Anywhere;
    if (anchor.empty()) anchor = "\n";
    // Only the lines holding the longest written stretch are tried.
    for (size_t at = all_.find(anchor); at != std::string::npos; at = all_.find(anchor, at + 1)) {
      const size_t start = all_.rfind('\n', at) + 1;
      const std::string line = all_.substr(start, all_.find('\n', at) - start);
      const size_t lastStart = text.wholeLine ? 0 : line.size();
      for (size_t from = 0; from <= lastStart; ++from) {
        if (wordStart && from > 0 && IsWordCharacter(line[from - 1])) continue;
        if (MatchesFrom(line, text.pieces, 0, from, end)) return true;
      }
      at = start + line.size();
    }
    return false;
  }

 private:
  std::string all_ = "\n";
};

// Whether every written stretch of `text` stands in `bytes` (a program as built).
bool WrittenPartsIn(const PrintedText& text, const std::string& bytes) {
  for (const Piece& piece : text.pieces) {
    if (!piece.placeholder && bytes.find(piece.text) == std::string::npos) return false;
  }
  return true;
}

// A page's texts that no run printed, each with where it stands.
std::vector<std::string> TextsNotPrinted(const PageClaims& claims, const PrintedOutput& printed,
                                         const std::vector<std::string>& alsoAllowed = {}) {
  std::vector<std::string> missing;
  for (const PrintedText& text : claims.texts) {
    const std::string shown = Display(text.pieces);
    if (std::find(alsoAllowed.begin(), alsoAllowed.end(), shown) != alsoAllowed.end()) continue;
    if (!printed.Contains(text)) missing.push_back(text.where + ": \"" + shown + "\"");
  }
  return missing;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += "  " + line + "\n";
  return joined;
}

// ---- The rule itself, on small pages.

TEST(ManPageRule, FindsWhatAPageSaysIsPrinted) {
  struct Case {
    const char* rule;
    std::string roff;
    std::vector<std::string> texts;  // as Display shows them, whole lines marked with "|"
  };
  const Case cases[] = {
      {"quotes across lines, with a placeholder and escapes",
       ".SH OPTIONS\nends with\n\\(lqArgument\\ \\fIN\\fP\\ is longer\nthan 255!\\(rq and \\(lqDone.\\(rq\n",
       {"Argument <N> is longer than 255!", "Done."}},
      {"single characters are keys, not messages", ".SH X\nafter its last \\(lq:\\(rq or \\(lq\\e\\(rq, \\(lqOK\\(rq\n",
       {"OK"}},
      {"tags of DIAGNOSTICS and QUESTIONS AND KEYS, not of OPTIONS",
       ".SH OPTIONS\n.TP\n.B \\-\\-force\nx\n.SH DIAGNOSTICS\n.TP\n.BI \"Can't create file \" name\nwhy\n.TQ\n.IB name \" is "
       "ZeroFile!\"\n.SH QUESTIONS AND KEYS\n.TP\n.B \"  Continue anyway? (Y/N) \"\nwhy\n",
       {"Can't create file <name>", "<name> is ZeroFile!", "  Continue anyway? (Y/N) "}},
      {"example lines are whole lines; commands and EXAMPLES are not output",
       ".SH OPTIONS\n.EX\nGo BUILD\n Add \\fIX\\fP\n.EE\n.\\\" Commands, not program output.\n.EX\nyes | Vok32w R a\n.EE\n"
       ".SH EXAMPLES\n.EX\nVok32w B a\n.EE\n",
       {"|Go BUILD", "| Add <X>"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const PrintedText& text : ReadPage("page", c.roff).texts) {
      std::string shown = text.wholeLine ? "|" : "";
      shown += Display(text.pieces);
      found.push_back(shown);
    }
    EXPECT_EQ(found, c.texts) << c.rule;
  }
}

TEST(ManPageRule, ListsExitCodesWithTheOptionsTheyBelongTo) {
  const std::string roff =
      ".SH EXIT STATUS\nFor\n.B B\nand\n.BR R :\n.TP\n.B 0\nfine\n.TP\n.B 1\nerror\n.PP\nFor\n.BR V ,\nas it "
      "says:\n.TP\n.B 3\nbeyond\n.SH FILES\n.TP\n.B 4\nnot a code\n";
  std::vector<std::string> listed;
  for (const ListedExitCode& code : ReadPage("page", roff).exitCodes) {
    listed.push_back(code.options + ":" + std::to_string(code.code));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"BR:0", "BR:1", "V:3"}));
}

TEST(ManPageRule, APageQuotingWhatNoProgramPrintsFails) {
  PrintedOutput printed;
  printed.Add("Go BUILD\r\n Processing...\r\nArgument 3 is longer than 255 characters!\r\nDone.\r\n");
  printed.Add("Default : ECCFile = ECC.Vok, FixedFile = Fixed.DAT\r\n");
  struct Case {
    std::string roff;
    bool printed;
  };
  const Case cases[] = {
      {".SH X\n\\(lqDone.\\(rq\n", true},
      {".SH X\n\\(lqArgument \\fIN\\fP is longer than 255 characters!\\(rq\n", true},
      {".SH X\n\\(lqDone!\\(rq\n", false},
      {".SH X\n\\(lqGo build\\(rq\n", false},                 // another tool's spelling
      {".SH X\n.EX\n Processing...\n.EE\n", true},
      {".SH X\n.EX\nProcessing...\n.EE\n", false},             // a whole line, blanks and all
      {".SH X\n\\(lqArgument \\fIN\\fP is longer\\(rq\n", true},
      {".SH X\n\\(lqArgument \\fIN\\fP is shorter\\(rq\n", false},
      {".SH X\n\\(lqFile\\(rq\n", false},                     // only ever a part of a word
      {".SH X\n\\(lqFixed.DAT\\(rq\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextsNotPrinted(ReadPage("page", c.roff), printed).empty(), c.printed) << c.roff;
  }
}

// ---- The pages against this ctest run's runs.

// Texts of the pages that no run of the end-to-end tests can reach, by program, with why.
// Each must stand in the program as built.
struct BeyondRuns {
  const char* program;
  const char* text;  // as Display shows it
  const char* why;
};
const BeyondRuns kBeyondRuns[] = {
    {"Vok32w", "Unknown error!", "a failed consistency check of the chunk repair, which a sound program never makes"},
    {"Vok32wo", "Unknown error!", "a failed consistency check of the chunk repair, which a sound program never makes"},
};

struct Page {
  const char* file;
  std::vector<std::string> programs;  // whose runs and builds may print its texts
};

class ManPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runs_ = new auto(ReadProgramRuns(VOK_PROGRAM_RUNS_DIR)); }
  static void TearDownTestSuite() { delete runs_; }

  static std::string PageSource(const std::string& file) {
    std::ifstream in(std::string(VOK_MAN_PAGES_DIR) + "/" + file + ".in", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::string ProgramBytes(const std::string& program) {
    static const std::map<std::string, std::string> kPaths = {
        {"Vok32w", VOK32W_PATH}, {"Vok32wo", VOK32WO_PATH}, {"vok", VOK_PATH}};
    std::ifstream in(kPaths.at(program), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  static inline const std::vector<Page> kPages = {
      {"Vok32w.1", {"Vok32w"}},
      {"Vok32wo.1", {"Vok32wo"}},
      // vok runs the tools' engine; its page quotes the engine's refusals.
      {"vok.1", {"vok", "Vok32w", "Vok32wo"}},
  };
  static std::map<std::string, std::vector<ProgramRun>>* runs_;
};
std::map<std::string, std::vector<ProgramRun>>* ManPagesTest::runs_ = nullptr;

TEST_F(ManPagesTest, EveryPrintedTextOfAPageIsPrintedByItsProgram) {
  for (const Page& page : kPages) {
    const PageClaims claims = ReadPage(page.file, PageSource(page.file));
    ASSERT_FALSE(claims.texts.empty()) << page.file << ": no text read";
    PrintedOutput printed;
    size_t runCount = 0;
    std::vector<std::string> beyondRuns;
    for (const std::string& program : page.programs) {
      for (const ProgramRun& run : (*runs_)[program]) printed.Add(run.output);
      runCount += (*runs_)[program].size();
      for (const BeyondRuns& text : kBeyondRuns) {
        if (program != text.program) continue;
        beyondRuns.push_back(text.text);
        PrintedText written{"", {{text.text, false}}, false};
        EXPECT_FALSE(printed.Contains(written)) << text.program << " printed \"" << text.text
                                                << "\" after all: take it off kBeyondRuns";
        EXPECT_TRUE(WrittenPartsIn(written, ProgramBytes(program)))
            << text.program << " as built lacks \"" << text.text << "\"";
      }
    }
    ASSERT_GT(runCount, 0u) << page.file << ": no runs of its programs in " << VOK_PROGRAM_RUNS_DIR
                            << " (the end-to-end tests run first, in the same ctest run)";
    const auto missing = TextsNotPrinted(claims, printed, beyondRuns);
    EXPECT_TRUE(missing.empty()) << page.file << " says the program prints what no run of " << runCount
                                 << " printed:\n"
                                 << Lines(missing);
  }
}

TEST_F(ManPagesTest, EveryListedExitCodeIsTheExitCodeOfARun) {
  for (const Page& page : kPages) {
    const PageClaims claims = ReadPage(page.file, PageSource(page.file));
    ASSERT_FALSE(claims.exitCodes.empty()) << page.file << ": no exit code read";
    const std::string program = page.programs.front();
    std::vector<std::string> unseen;
    for (const ListedExitCode& listed : claims.exitCodes) {
      const auto& runs = (*runs_)[program];
      const bool seen = std::any_of(runs.begin(), runs.end(), [&](const ProgramRun& run) {
        if (run.exitCode != listed.code) return false;
        if (listed.options.empty()) return true;
        const auto option = static_cast<char>(std::toupper(static_cast<unsigned char>(run.firstArgument[0])));
        return !run.firstArgument.empty() && listed.options.find(option) != std::string::npos;
      });
      if (!seen) unseen.push_back(listed.where + ": " + std::to_string(listed.code) + (listed.options.empty() ? "" : " for " + listed.options));
    }
    EXPECT_TRUE(unseen.empty()) << page.file << " lists exit codes no run of " << program << " ended with:\n"
                                << Lines(unseen);
  }
}

}  // namespace
