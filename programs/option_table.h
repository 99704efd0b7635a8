// The one way the host programs take their options: each program has one
// table, which feeds getopt_long and its --help alike, and refuses what it
// cannot take in one line under the program's own name.
#ifndef TKW_PROGRAMS_OPTION_TABLE_H
#define TKW_PROGRAMS_OPTION_TABLE_H

#include <getopt.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tkw::cli {

enum class Argument {
  kNone,      // --name
  kRequired,  // --name=VALUE, and also --name VALUE
  // --name=VALUE only, so that the option never swallows the word after
  // it; a missing value is refused unless the option allows none.
  kInline,
};

struct OptionRow {
  // What getopt_long answers for it: past any character it could give.
  int id;
  // Without the leading "--".
  const char* name;
  Argument argument;
  // What --help calls the value ("FILE"); nullptr for a flag.
  const char* value_name;
  // The TKW_* variable the option stands for, where there is one.
  const char* variable;
  // Its line in --help; nullptr when a row before it speaks for it.
  const char* help;
  // How --help writes the option when not as --name=VALUE ("--comN=WHAT").
  const char* shown_as = nullptr;
  // An option whose value may be left out (--list-ports, --list-ports=json).
  bool value_optional = false;
  // A one-letter form ('h' for -h, 'o' for -o FILE); 0: none.
  char short_name = 0;
};

// getopt_long's table for `rows`, ended as it wants.
std::vector<struct option> LongOptions(const std::vector<OptionRow>& rows);

// "--name=VALUE" (or as shown_as) for `row`.
std::string ShownAs(const OptionRow& row);

// One line per row that has help, option and meaning in two columns.
std::string OptionLines(const std::vector<OptionRow>& rows);

const OptionRow* FindOption(const std::vector<OptionRow>& rows, int id);

// "<program> <version>", the version of the project these programs belong to.
std::string VersionLine(std::string_view program);

// A whole decimal number from `min` to `max`: no sign, no blanks, nothing
// after the digits ("57600abc" is not a number).
std::optional<std::uint64_t> WholeNumber(std::string_view text, std::uint64_t min,
                                         std::uint64_t max);

// What a parse of argv comes to.
struct ParsedOptions {
  struct Taken {
    const OptionRow* row;
    // nullptr for a flag, or an inline option given without its value.
    const char* value;
    // The option as typed ("--ev=fd:3", or "--downloads" before its value).
    const char* word;
  };
  std::vector<Taken> taken;
  // The arguments that are not options, in the mixed order.
  std::vector<const char*> operands;
  // argv's index of the first argument that is not an option.
  int rest = 0;

  enum class Problem {
    kNone,
    kUnknown,        // not an option, or an abbreviation of more than one
    kValueNotTaken,  // --flag=value
    kValueMissing,   // --name without the value it needs
  };
  Problem problem = Problem::kNone;
  // The argument the problem is with, as typed, and its row where known.
  const char* word = nullptr;
  const OptionRow* row = nullptr;
};

// Reads the options of argv[1..argc) by `rows` with getopt_long (not
// reentrant; every call starts afresh), up to the first problem.
// `stop_at_first_operand`: the first argument that is not an option ends
// the options (the rest is the caller's); otherwise operands and options
// mix.
ParsedOptions ParseOptions(int argc, char** argv, const std::vector<OptionRow>& rows,
                           bool stop_at_first_operand);

// The pointer to --help that a refusal ends with.
std::string HelpPointer(std::string_view program);

// The problem of `parsed` as one line, without its newline:
// "<program>: unknown option '--x' ('<program> --help' lists the options)".
std::string Refusal(const ParsedOptions& parsed, std::string_view program);

}  // namespace tkw::cli

#endif  // TKW_PROGRAMS_OPTION_TABLE_H
