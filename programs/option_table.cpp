/*
 * Turns a program's table of option rows into getopt_long's input, its help lines and its
 * refusals, so one row edit changes all of them. ParseOptions builds the long table and the
 * short-letter string from the rows, then collects what getopt_long answers into ParsedOptions. It
 * returns at the first problem, and Refusal words that problem as one line. Parsing runs on
 * getopt's global variables, so two parses must not overlap.
 */
#include "programs/option_table.h"

#include <cstdio>

#include "hostio/quoted.h"

#ifndef TKW_VERSION
#error "TKW_VERSION must come from the build (the project's version)"
#endif

namespace tkw::cli {

namespace {
// The option column of --help; longer options push their meaning along.
constexpr int kOptionColumn = 19;
// What getopt_long answers for an operand in the mixed order ("-" first).
constexpr int kOperand = 1;
}  // namespace

std::vector<struct option> LongOptions(const std::vector<OptionRow>& rows) {
  std::vector<struct option> options;
  for (const OptionRow& row : rows) {
    int has_arg = no_argument;
    if (row.argument == Argument::kRequired) has_arg = required_argument;
    if (row.argument == Argument::kInline) has_arg = optional_argument;
    // With a null flag pointer getopt_long returns row.id itself, which is how an answer finds its
    // row again.
    options.push_back({row.name, has_arg, nullptr, row.id});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

std::string ShownAs(const OptionRow& row) {
  if (row.shown_as != nullptr) return row.shown_as;
  std::string text = std::string("--") + row.name;
  if (row.value_name != nullptr) text += std::string("=") + row.value_name;
  return text;
}

std::string OptionLines(const std::vector<OptionRow>& rows) {
  std::string text;
  for (const OptionRow& row : rows) {
    if (row.help == nullptr) continue;
    char line[200];
    // snprintf cuts a line at 199 characters, newline included, so a row's option and help must
    // stay below that.
    std::snprintf(line, sizeof line, "  %-*s %s\n", kOptionColumn, ShownAs(row).c_str(),
                  row.help);
    text += line;
  }
  return text;
}

// The result points into `rows`, so the table must outlive it.
const OptionRow* FindOption(const std::vector<OptionRow>& rows, int id) {
  for (const OptionRow& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::string VersionLine(std::string_view program) {
  return std::string(program) + " " + TKW_VERSION + "\n";
}

std::optional<std::uint64_t> WholeNumber(std::string_view text, std::uint64_t min,
                                         std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication: with max 65535 and value 6553, a next digit 5 passes (6553
    // <= 6553), while 6 is refused (6553 > 6552).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The minimum can only be judged once all digits are read, since a prefix may be smaller.
  if (value < min) return std::nullopt;
  return value;
}

std::string HelpPointer(std::string_view program) {
  return " ('" + std::string(program) + " --help' lists the options)";
}

ParsedOptions ParseOptions(int argc, char** argv, const std::vector<OptionRow>& rows,
                           bool stop_at_first_operand) {
  ParsedOptions parsed;
  const std::vector<struct option> options = LongOptions(rows);
  const auto problem = [&](ParsedOptions::Problem what, const char* word,
                           const OptionRow* row) {
    // What was taken before the problem stays in the result, so a caller can still honour a --help
    // typed ahead of a bad option.
    parsed.problem = what;
    parsed.word = word;
    parsed.row = row;
    return parsed;
  };
  // Fresh state for every call (getopt keeps its own between calls). The
  // leading ':' has a missing value answered with ':'.
  optind = 0;
  // Keeps getopt from printing its own messages; Refusal words them instead.
  opterr = 0;
  std::string order = stop_at_first_operand ? "+:" : "-:";
  for (const OptionRow& row : rows) {
    if (row.short_name != 0 && row.argument == Argument::kNone) order += row.short_name;
    if (row.short_name != 0 && row.argument == Argument::kRequired) {
      order += row.short_name;
      order += ':';
    }
  }
  for (;;) {
    // Noted before the call, which moves optind on; the 0 set above stands for a start at argv[1].
    const int at = optind == 0 ? 1 : optind;
    const int id = getopt_long(argc, argv, order.c_str(), options.data(), nullptr);
    if (id == -1) break;
    const char* word = at < argc ? argv[at] : "";
    if (id == kOperand) {
      parsed.operands.push_back(optarg);
      continue;
    }
    if (id == '?') {
      // getopt names the option whose value it refused; none when unknown.
      const OptionRow* row = optopt != 0 ? FindOption(rows, optopt) : nullptr;
      return problem(row ? ParsedOptions::Problem::kValueNotTaken
                         : ParsedOptions::Problem::kUnknown,
                     word, row);
    }
    const int key = id == ':' ? optopt : id;
    const OptionRow* row = FindOption(rows, key);
    // A short form answers with its letter, not the row's id: -h gives 'h', which this second
    // search leads to the same row as --help.
    for (const OptionRow& r : rows) {
      if (row == nullptr && r.short_name != 0 && r.short_name == key) row = &r;
    }
    if (row == nullptr) return problem(ParsedOptions::Problem::kUnknown, word, nullptr);
    // getopt_long accepts an inline option without its value, so that is refused here. "--name="
    // passes, with an empty value left to the caller.
    if (id == ':' || (row->argument == Argument::kInline && !row->value_optional &&
                      optarg == nullptr)) {
      return problem(ParsedOptions::Problem::kValueMissing, word, row);
    }
    parsed.taken.push_back({row, row->argument == Argument::kNone ? nullptr : optarg, word});
  }
  parsed.rest = optind;
  return parsed;
}

// The two value problems read parsed.row, so it must be set for them, as ParseOptions does.
std::string Refusal(const ParsedOptions& parsed, std::string_view program) {
  std::string what;
  switch (parsed.problem) {
    case ParsedOptions::Problem::kNone:
      return "";
    case ParsedOptions::Problem::kUnknown:
      what = "unknown option '" + hostio::QuoteWord(parsed.word) + "'";
      break;
    case ParsedOptions::Problem::kValueNotTaken:
      what = std::string("option --") + parsed.row->name + " takes no value: '" +
             hostio::QuoteWord(parsed.word) + "'";
      break;
    case ParsedOptions::Problem::kValueMissing:
      what = std::string("option --") + parsed.row->name + " needs a value: " +
             ShownAs(*parsed.row);
      break;
  }
  return std::string(program) + ": " + what + HelpPointer(program);
}

}  // namespace tkw::cli
