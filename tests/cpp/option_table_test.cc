/*
 * Exercises a table that ties command-line options and environment keys to the fields of a record.
 * The same rows serve both routes: apply hands one option to apply_option_argument and returns
 * everything it touched, while the environment tests call apply_env_options on a record directly.
 * The command line refuses a bad value with a status and message, whereas the environment route
 * skips it and keeps the field. Row order matters for the environment, where two keys can share
 * one field.
 */
#include "common/option_table.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// A record with one field of every kind.
struct Options {
  std::string path = "default";
  std::string list_path;
  // Defaults here differ from zero or empty where a test has to see that a refused value left the
  // field alone.
  size_t count = 7;
  size_t shards = 1;
  double ratio = 0.5;
  std::vector<std::string> tokens = {"<s>"};
  bool flag = false;
  // Zero means no mode was accepted, as parse_mode stores only 1 or 2.
  int mode = 0;
};

// Checks the value before writing, so a refusal leaves the record as it was.
bool parse_mode(const std::string& value, Options& o) {
  if (value != "a" && value != "b") return false;
  o.mode = value == "a" ? 1 : 2;
  return true;
}

// The rows and the table are both static, so the reference returned, and the rows the table was
// built from, stay valid for the whole run. A null flag or key makes a row reachable by one route
// only: PATH_ALIAS has no option, and --shards and --no-flag have no environment key.
const OptionTable<Options>& table() {
  static const OptionRow<Options> rows[] = {
      text_option<Options>("--path", "PATH", &Options::path),
      text_option<Options>(nullptr, "PATH_ALIAS", &Options::path),
      text_option<Options>("--list", "LIST", &Options::list_path),
      count_option<Options>("--count", "COUNT", &Options::count),
      count_option<Options>("--shards", nullptr, &Options::shards, /*value_in_message=*/true,
                            /*nonzero=*/true),
      real_option<Options>("--ratio", "RATIO", &Options::ratio),
      list_option<Options>("--tokens", "TOKENS", &Options::tokens),
      switch_option<Options>("--flag", "FLAG", &Options::flag, true),
      switch_option<Options>("--no-flag", nullptr, &Options::flag, false),
      custom_option<Options>("--mode", "MODE", &parse_mode),
  };
  static const OptionTable<Options> t{rows, std::size(rows), "unknown: ", "missing: ",
                                      "invalid "};
  return t;
}

struct Outcome {
  OptionStatus status;
  int next;  // the index after the call
  std::string err;
  Options options;
};

Outcome apply(std::vector<std::string> args) {
  // Takes the place of the program name at index 0. It must go in before the pointers below are
  // collected, because inserting moves the strings they point into.
  args.insert(args.begin(), "program");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  // The index starts at 1, on the option itself. Only one option is applied per call, to a fresh
  // record.
  Outcome out{OptionStatus::applied, 1, "", Options{}};
  out.status = apply_option_argument(table(), static_cast<int>(argv.size()), argv.data(),
                                     out.next, out.options, out.err);
  return out;
}

TEST(OptionTable, CommandLineValuesGoToTheirFields) {
  // A value is taken as it stands, even when it looks like another option.
  EXPECT_EQ(apply({"--path", "--count"}).options.path, "--count");
  EXPECT_EQ(apply({"--count", "12"}).options.count, 12u);
  EXPECT_EQ(apply({"--ratio", "0.25"}).options.ratio, 0.25);
  EXPECT_EQ(apply({"--mode", "b"}).options.mode, 2);
  EXPECT_TRUE(apply({"--flag"}).options.flag);
  // The command line keeps white space in list pieces; empty pieces go.
  EXPECT_EQ(apply({"--tokens", " a,,b "}).options.tokens, (std::vector<std::string>{" a", "b "}));
  // When no piece is left, the default list stays instead of becoming empty.
  EXPECT_EQ(apply({"--tokens", ",,"}).options.tokens, std::vector<std::string>{"<s>"});
  // The index ends on the last argument consumed: 2 after an option with a value, 1 after a
  // switch.
  EXPECT_EQ(apply({"--count", "3"}).next, 2);
  EXPECT_EQ(apply({"--flag"}).next, 1);
}

TEST(OptionTable, RefusalsFollowTheRow) {
  struct Case {
    std::vector<std::string> args;
    OptionStatus status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, OptionStatus::unknown, "unknown: --bogus"},
      {{"--pat"}, OptionStatus::unknown, "unknown: --pat"},
      {{"PATH"}, OptionStatus::unknown, "unknown: PATH"},  // .env keys are not options
      {{"--count"}, OptionStatus::missing_value, "missing: --count"},
      {{"--count", "12x"}, OptionStatus::invalid, "invalid --count"},
      {{"--count", ""}, OptionStatus::invalid, "invalid --count"},
      {{"--count", "-3"}, OptionStatus::invalid, "invalid --count: -3 (must not be negative)"},
      {{"--shards", "x"}, OptionStatus::invalid, "invalid --shards: x"},
      {{"--shards", "0"}, OptionStatus::invalid, "invalid --shards: 0"},
      {{"--shards", "-1"}, OptionStatus::invalid, "invalid --shards: -1 (must not be negative)"},
      {{"--ratio", "0.5x"}, OptionStatus::invalid, "invalid --ratio"},
      {{"--ratio", "inf"}, OptionStatus::invalid, "invalid --ratio"},
      {{"--mode", "-1"}, OptionStatus::invalid, "invalid --mode: -1"},
  };
  // Whether the refused text appears in the message depends on the row: "12x" for --count is left
  // out, "x" for --shards is shown.
  for (const Case& c : cases) {
    const Outcome out = apply(c.args);
    EXPECT_EQ(out.status, c.status) << c.err;
    EXPECT_EQ(out.err, c.err);
  }
  // A refused count leaves its field as it was.
  EXPECT_EQ(apply({"--count", "12x"}).options.count, 7u);
}

TEST(OptionTable, EnvKeysOverwriteInTableOrderAndIgnoreWhatDoesNotParse) {
  const EnvMap env = {{"PATH", "first"}, {"PATH_ALIAS", "second"}, {"COUNT", " 42 apples"},
                      {"RATIO", "oops"},  {"TOKENS", " a , ,b "},   {"FLAG", "Yes"},
                      {"MODE", "a"},      {"UNKNOWN", "x"}};
  Options o;
  apply_env_options(table(), env, EnvFill::overwrite, o);
  // Both keys write to path, and the row of PATH_ALIAS comes later in the table, so its value
  // remains.
  EXPECT_EQ(o.path, "second");
  EXPECT_EQ(o.count, 42u);  // what follows the digits is ignored
  EXPECT_EQ(o.ratio, 0.5);
  // Unlike the command line, the environment route trims each piece and drops the blank one.
  EXPECT_EQ(o.tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.mode, 1);

  Options negative;
  // A negative count and an unknown word for a switch are passed over without an error.
  apply_env_options(table(), {{"COUNT", "-5"}, {"FLAG", "maybe"}}, EnvFill::overwrite, negative);
  EXPECT_EQ(negative.count, 7u);
  EXPECT_FALSE(negative.flag);
}

TEST(OptionTable, EnvKeysFillOnlyEmptyTextFields) {
  struct Case {
    EnvMap env;
    std::string list_before;
    std::string list_after;
  };
  const std::vector<Case> cases = {
      {{{"LIST", "from env"}}, "", "from env"},
      {{{"LIST", "from env"}}, "given", "given"},
      {{{"LIST", ""}}, "", ""},
  };
  for (const Case& c : cases) {
    Options o;
    // The default text would count as already filled, so it is cleared to let the two path keys
    // compete.
    o.path.clear();
    o.list_path = c.list_before;
    EnvMap env = c.env;
    env["COUNT"] = "99";
    env["PATH"] = "";
    env["PATH_ALIAS"] = "alias";
    apply_env_options(table(), env, EnvFill::empty_text, o);
    EXPECT_EQ(o.list_path, c.list_after);
    EXPECT_EQ(o.path, "alias");  // the first key left the field empty
    EXPECT_EQ(o.count, 7u);      // only text fields are filled
  }
}

}  // namespace
}  // namespace quillmere
