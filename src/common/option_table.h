// One table per program ties each command-line option and each .env key to
// a field of the program's option record, with the kind of value it takes.
// The command-line parser and the .env reader of a program both walk that
// table, so an option is named, typed and reported in one place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/env_file.h"
#include "common/unsigned_text.h"

namespace quillmere {

enum class OptionKind {
  text,    // the value as given
  count,   // base-10 unsigned into a size_t
  real,    // decimal floating point into a double
  list,    // comma-separated pieces, empty ones dropped
  custom,  // the row's own parse function
  on,      // switch without a value setting a bool to true; a .env value is read as a flag
  off,     // switch without a value setting a bool to false
};

// One option. `name` is the command-line spelling (nullptr: a .env key
// alone) and `env_key` the .env key (nullptr: command line alone); one field
// may have several rows. Exactly the member of `kind` is set.
template <class Record>
struct OptionRow {
  const char* name = nullptr;
  const char* env_key = nullptr;
  OptionKind kind = OptionKind::text;
  std::string Record::*text = nullptr;
  size_t Record::*count = nullptr;
  double Record::*real = nullptr;
  std::vector<std::string> Record::*list = nullptr;
  bool Record::*flag = nullptr;
  // custom: parses `value` into the record; false leaves the record as it was.
  bool (*parse)(const std::string& value, Record& record) = nullptr;
  // The refusal names the value ("<invalid><name>: <value>") rather than the
  // option alone. A negative count always names it, with " (must not be
  // negative)" after it.
  bool value_in_message = false;
  // A count of 0 is refused.
  bool nonzero = false;
};

template <class Record>
OptionRow<Record> text_option(const char* name, const char* env_key, std::string Record::*field) {
  OptionRow<Record> row{name, env_key, OptionKind::text};
  row.text = field;
  return row;
}

template <class Record>
OptionRow<Record> count_option(const char* name, const char* env_key, size_t Record::*field,
                               bool value_in_message = false, bool nonzero = false) {
  OptionRow<Record> row{name, env_key, OptionKind::count};
  row.count = field;
  row.value_in_message = value_in_message;
  row.nonzero = nonzero;
  return row;
}

template <class Record>
OptionRow<Record> real_option(const char* name, const char* env_key, double Record::*field) {
  OptionRow<Record> row{name, env_key, OptionKind::real};
  row.real = field;
  return row;
}

template <class Record>
OptionRow<Record> list_option(const char* name, const char* env_key,
                              std::vector<std::string> Record::*field) {
  OptionRow<Record> row{name, env_key, OptionKind::list};
  row.list = field;
  return row;
}

template <class Record>
OptionRow<Record> custom_option(const char* name, const char* env_key,
                                bool (*parse)(const std::string&, Record&)) {
  OptionRow<Record> row{name, env_key, OptionKind::custom};
  row.parse = parse;
  row.value_in_message = true;
  return row;
}

template <class Record>
OptionRow<Record> switch_option(const char* name, const char* env_key, bool Record::*field,
                                bool value) {
  OptionRow<Record> row{name, env_key, value ? OptionKind::on : OptionKind::off};
  row.flag = field;
  return row;
}

// The rows of a program and the openings of its command-line messages.
template <class Record>
struct OptionTable {
  const OptionRow<Record>* rows;
  size_t size;
  const char* unknown;  // followed by the argument: "Unknown argument: "
  const char* missing;  // followed by the option: "Missing value for "
  const char* invalid;  // followed by the option: "Invalid "
};

// Value readers shared by the tables. With `whole` the value must end at
// the number (command line); without it what follows is ignored (.env).
// Each writes `out` only on success.
bool read_count_value(const std::string& text, bool whole, size_t& out);
bool read_real_value(const std::string& text, bool whole, double& out);
// 1/true/yes/y/on and 0/false/no/n/off, any case.
bool read_flag_value(const std::string& text, bool& out);
// Cuts at every comma, optionally trimming white space, dropping empty
// pieces; replaces `tokens` only when at least one piece remains.
void read_list_value(const std::string& value, bool trim, std::vector<std::string>& tokens);

enum class OptionStatus { applied, unknown, missing_value, invalid };

// Applies argv[i] (and, for an option with a value, argv[i + 1], advancing
// `i` past it) to `record`. Matches the whole argument against the rows'
// names; a value is taken whatever it looks like. Counts and reals must be
// whole. On failure `err` holds the message (unknown + argument, missing +
// option, or invalid + option as the row says) and the record keeps what was
// applied before; `i` is not advanced past a missing value.
template <class Record>
OptionStatus apply_option_argument(const OptionTable<Record>& table, int argc,
                                   const char* const* argv, int& i, Record& record,
                                   std::string& err) {
  const std::string_view arg = argv[i];
  const OptionRow<Record>* row = nullptr;
  for (size_t r = 0; r < table.size && row == nullptr; ++r) {
    if (table.rows[r].name != nullptr && arg == table.rows[r].name) row = &table.rows[r];
  }
  if (row == nullptr) {
    err = std::string(table.unknown) + std::string(arg);
    return OptionStatus::unknown;
  }
  if (row->kind == OptionKind::on || row->kind == OptionKind::off) {
    record.*(row->flag) = row->kind == OptionKind::on;
    return OptionStatus::applied;
  }
  if (i + 1 >= argc) {
    err = std::string(table.missing) + row->name;
    return OptionStatus::missing_value;
  }
  const std::string value = argv[++i];
  bool ok = true;
  switch (row->kind) {
    case OptionKind::text: record.*(row->text) = value; break;
    case OptionKind::count:
      ok = read_count_value(value, /*whole=*/true, record.*(row->count)) &&
           !(row->nonzero && record.*(row->count) == 0);
      break;
    case OptionKind::real: ok = read_real_value(value, /*whole=*/true, record.*(row->real)); break;
    case OptionKind::list: read_list_value(value, /*trim=*/false, record.*(row->list)); break;
    case OptionKind::custom: ok = row->parse(value, record); break;
    case OptionKind::on:
    case OptionKind::off: break;
  }
  if (ok) return OptionStatus::applied;
  const bool negative = row->kind == OptionKind::count && is_negative_number_text(value);
  err = std::string(table.invalid) + row->name;
  if (row->value_in_message || negative) err += ": " + value;
  if (negative) err += " (must not be negative)";
  return OptionStatus::invalid;
}

// How .env values meet the fields.
enum class EnvFill {
  // Every key present is applied in table order (of two keys for one field
  // the later row wins); a value that does not parse leaves its field.
  overwrite,
  // Only text fields that are still empty are filled, so the first present
  // key with a non-empty value wins; other rows are ignored.
  empty_text,
};

// Applies the rows with an `env_key` present in `env` (an empty value counts
// as present). Counts and reals read as far as they convert, lists are
// trimmed, switches read their value as a flag. Never fails.
template <class Record>
void apply_env_options(const OptionTable<Record>& table, const EnvMap& env, EnvFill fill,
                       Record& record) {
  for (size_t r = 0; r < table.size; ++r) {
    const OptionRow<Record>& row = table.rows[r];
    if (row.env_key == nullptr) continue;
    if (fill == EnvFill::empty_text &&
        (row.kind != OptionKind::text || !(record.*(row.text)).empty())) {
      continue;
    }
    const auto it = env.find(row.env_key);
    if (it == env.end()) continue;
    const std::string& value = it->second;
    switch (row.kind) {
      case OptionKind::text: record.*(row.text) = value; break;
      case OptionKind::count: read_count_value(value, /*whole=*/false, record.*(row.count)); break;
      case OptionKind::real: read_real_value(value, /*whole=*/false, record.*(row.real)); break;
      case OptionKind::list: read_list_value(value, /*trim=*/true, record.*(row.list)); break;
      case OptionKind::custom: row.parse(value, record); break;
      case OptionKind::on:
      case OptionKind::off: read_flag_value(value, record.*(row.flag)); break;
    }
  }
}

}  // namespace quillmere
