// Checks the compiled-in defaults tables: the main table against its documented data, and the rules
// every table keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#define PARAM_DECLARE_TABLES
#include "scratch_dir.h"
#include "tarvok/param_info_tables.h"

namespace tp = tarvok_params;
namespace tc = tarvok_params::type_codes;

namespace {

// Every record kind begins with the head's fields at the head's offsets, so a row
// may be read through nodef_value whatever kind it points at.
template <typename Record>
constexpr bool begins_like_head() {
  // Just the two head fields are compared, so a record kind may lay out whatever follows them as
  // it likes.
  return offsetof(Record, psz) == offsetof(tp::nodef_value, psz) &&
         offsetof(Record, flags) == offsetof(tp::nodef_value, flags);
}
// Checked at compile time. A new record kind has to be added to this list, or a row pointing at it
// is read through nodef_value without that check.
static_assert(begins_like_head<tp::string_value>() && begins_like_head<tp::bool_value>() &&
              begins_like_head<tp::int_value>() && begins_like_head<tp::long_value>() &&
              begins_like_head<tp::double_value>() && begins_like_head<tp::ranged_int_value>() &&
              begins_like_head<tp::ranged_double_value>());

// EveryRecordHasItsOwnRowAndAWellFormedFlagWord rejects a flag word with a bit outside this set,
// so a new flag must be added here before a record can carry it.
const int kAllowedBits = tp::PARAM_FLAGS_TYPE_MASK | tp::PARAM_FLAGS_RANGED | tp::PARAM_FLAGS_PATH |
                         tp::PARAM_FLAGS_RESTART | tp::PARAM_FLAGS_NORECONFIG |
                         tp::PARAM_FLAGS_CONST | tp::PARAM_CUST_MASK;

// The code is masked but not shifted, so it compares directly with the constants in type_codes.
int type_code(const tp::nodef_value* def) { return def->flags & tp::PARAM_FLAGS_TYPE_MASK; }
bool is_ranged(const tp::nodef_value* def) { return (def->flags & tp::PARAM_FLAGS_RANGED) != 0; }
// With several flags or-ed into flag this is true as soon as one of them is set. The check of
// CONST records relies on that to rule out RESTART and NORECONFIG in one call.
bool has_flag(const tp::nodef_value* def, int flag) { return (def->flags & flag) != 0; }
// The level is one value spread over the bits of the mask, not a set of flags, so compare it with
// == and do not test it with has_flag.
int level(const tp::nodef_value* def) { return def->flags & tp::PARAM_CUST_MASK; }

// The type codes that a record of the main table may carry.
bool is_record_type_code(int code) {
  return code == tc::PARAM_TYPE_STRING || code == tc::PARAM_TYPE_INT ||
         code == tc::PARAM_TYPE_BOOL || code == tc::PARAM_TYPE_DOUBLE ||
         code == tc::PARAM_TYPE_LONG;
}

// The record's typed value as a double (a bool as 0 or 1); NaN for a string record.
double numeric_value(const tp::nodef_value* def) {
  // Going through a void pointer lets static_cast name any record kind, and nothing checks the
  // choice. The type code and the RANGED bit must therefore pick the right struct before val is
  // read.
  const void* record = def;
  switch (type_code(def)) {
    case tc::PARAM_TYPE_BOOL: return static_cast<const tp::bool_value*>(record)->val ? 1 : 0;
    case tc::PARAM_TYPE_INT:
      // A ranged record is a struct of its own, so the RANGED bit has to choose the cast as well
      // as the type code.
      return is_ranged(def) ? static_cast<const tp::ranged_int_value*>(record)->val
                            : static_cast<const tp::int_value*>(record)->val;
    case tc::PARAM_TYPE_LONG:
      // A double holds whole numbers exactly up to 2^53. integer_from_text makes the same
      // conversion, so the two sides of a comparison round alike.
      return static_cast<double>(static_cast<const tp::long_value*>(record)->val);
    case tc::PARAM_TYPE_DOUBLE:
      return is_ranged(def) ? static_cast<const tp::ranged_double_value*>(record)->val
                            : static_cast<const tp::double_value*>(record)->val;
    // NaN equals nothing, itself included, so a string record that reached a comparison would fail
    // it. Callers skip strings first.
    default: return std::nan("");
  }
}

// min and max of a ranged record.
std::pair<double, double> bounds(const tp::nodef_value* def) {
  const void* record = def;
  // Whatever is not an int is read as a ranged double, so call this only after is_ranged. The flag
  // word test holds ranged records to these two types.
  if (type_code(def) == tc::PARAM_TYPE_INT) {
    auto ranged = static_cast<const tp::ranged_int_value*>(record);
    return {ranged->min, ranged->max};
  }
  auto ranged = static_cast<const tp::ranged_double_value*>(record);
  return {ranged->min, ranged->max};
}

// The order of the tables, written out independently of the lookup's comparison.
bool sorts_before(const std::string& left, const std::string& right) {
  // Folding to lower case, not upper, decides where the underscore goes. '_' is 95, above 'Z' (90)
  // but below 'a' (97), so after folding ALL_DEBUG comes before ALLOW_ADMIN_COMMANDS: '_' is less
  // than 'o' (111). Folding to upper case would turn that pair round.
  auto fold = [](char ch) {
    unsigned char byte = static_cast<unsigned char>(ch);
    return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
  };
  // A key that is a prefix of the other counts as less, so VM comes before VM_GAHP_CONFIG. Two
  // keys that differ in case alone compare false both ways, which is how the ascending checks
  // catch duplicates.
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                      [&](char a, char b) { return fold(a) < fold(b); });
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool is_decimal_integer(const std::string& text) {
  // The index of the first digit. A lone minus sign has size 1 and index 1, so the size test below
  // rejects it, as it does an empty text; a plus sign or a space fails the digit search.
  std::size_t digits = (!text.empty() && text[0] == '-') ? 1 : 0;
  return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// The rules by which a typed value follows from its text, written independently of
// the generator. std::nullopt: the text breaks the rules of its kind.
std::optional<double> integer_from_text(const std::string& text) {
  // A text that refers to another parameter has no number of its own here, so its typed value has
  // to be 0.
  if (contains(text, "$(")) return 0;
  long long product = 1;
  std::stringstream factors(text);
  // Each piece between asterisks is one factor: 24*60*60 gives 24, 60 and 60, and the product
  // 86400. Spaces round the asterisk, or an empty factor as in 5**6, break the rule.
  for (std::string factor; std::getline(factors, factor, '*');) {
    if (!is_decimal_integer(factor)) return std::nullopt;
    product *= std::stoll(factor);
  }
  return static_cast<double>(product);
}

std::optional<double> double_from_text(const std::string& text) {
  // strtod alone would also take leading spaces, hexadecimal numbers, inf and nan. Limiting the
  // characters first keeps those out.
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The first test catches text that strtod left unread, such as the second point in 1.5.2 or the
  // bare exponent in 1e. The second catches overflow, as 1e999 reads as infinity.
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> bool_from_text(const std::string& text) {
  // Two spellings of each word are accepted; TRUE in capitals falls through to nullopt.
  if (text == "true" || text == "True") return 1;
  // As with integers, a text that refers to another parameter counts as the zero value, here
  // false.
  if (text == "false" || text == "False" || contains(text, "$(")) return 0;
  return std::nullopt;
}

std::optional<double> value_from_text(const tp::nodef_value* def) {
  switch (type_code(def)) {
    // Ints and longs share one rule, computed in long long. Whether the result fits an int is
    // checked separately in EveryTypedValueFollowsFromItsText.
    case tc::PARAM_TYPE_INT:
    case tc::PARAM_TYPE_LONG: return integer_from_text(def->psz);
    case tc::PARAM_TYPE_DOUBLE: return double_from_text(def->psz);
    case tc::PARAM_TYPE_BOOL: return bool_from_text(def->psz);
    default: return std::nullopt;
  }
}

// The pointers lead into the defaults array itself, in row order, so a caller can reach both the
// key and the record. Every def in the result is non-null.
std::vector<const tp::key_value_pair*> rows_with_records() {
  std::vector<const tp::key_value_pair*> rows;
  for (int i = 0; i < tp::defaults_count; ++i) {
    if (tp::defaults[i].def != nullptr) rows.push_back(&tp::defaults[i]);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// The whole-table test. The documented make-up of the main table (how many rows,
// records, kinds, levels, flags and kinds of text it has), its key list, its
// documented records and the keys of every side table are pinned here and nowhere
// else, in the data files beside this one: every other test checks a rule and
// takes its rows from the tables themselves, so a deliberate change to the data
// fails this test alone.

const char kDeliberateChange[] =
    "If the change to the defaults is deliberate, update tests/defaults/expected_keys.txt, "
    "expected_make_up.txt, expected_records.txt and expected_side_tables.txt to match: each "
    "line above names what to change.";

// EXPECTED_DATA_DIR is a macro that must be defined as a string when this file is built.
std::string data_file(const std::string& name) {
  return std::string(EXPECTED_DATA_DIR) + "/" + name;
}

// The lines of a data file that are neither blank nor comments, each with its
// place ("expected_keys.txt:12") for messages.
std::vector<std::pair<std::string, std::string>> data_lines(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::stringstream text(testing_support::read_file(data_file(name)));
  int number = 0;
  for (std::string line; std::getline(text, line);) {
    // Counted before the skip below, so the place in a message is the line's real position in the
    // file.
    ++number;
    // A '#' starts a comment in the first column alone; further along it is part of the data.
    if (line.empty() || line[0] == '#') continue;
    lines.emplace_back(name + ":" + std::to_string(number), line);
  }
  return lines;
}

// expected_make_up.txt: "FIGURE: COUNT" lines.
std::map<std::string, int> documented_make_up() {
  std::map<std::string, int> figures;
  for (const auto& [where, line] : data_lines("expected_make_up.txt")) {
    // The search runs from the end, so a figure's name may itself hold a colon and a space.
    std::size_t colon = line.rfind(": ");
    // A malformed line is reported and passed over, so one run shows every such line.
    if (colon == std::string::npos) {
      ADD_FAILURE() << where << ": expected FIGURE: COUNT";
      continue;
    }
    // The count starts two characters after the colon: in \"rows: 12\" the colon is at 4 and the
    // number at 6. A figure listed twice keeps its later count.
    figures[line.substr(0, colon)] = std::atoi(line.c_str() + colon + 2);
  }
  return figures;
}

// Names of the flag word's parts, as param_defaults.txt writes them.
struct NamedBits {
  // For a flag this is the bit to test with has_flag; for a level it is the whole masked value, to
  // be compared with ==.
  int bits;
  const char* name;
};
// The order matters: flag_names joins the names in this order and the result is compared as a
// string with expected_records.txt, so moving an entry makes records with several flags differ.
const NamedBits kFlagNames[] = {
    {tp::PARAM_FLAGS_PATH, "PATH"},       {tp::PARAM_FLAGS_RANGED, "RANGED"},
    {tp::PARAM_FLAGS_RESTART, "RESTART"}, {tp::PARAM_FLAGS_NORECONFIG, "NORECONFIG"},
    {tp::PARAM_FLAGS_CONST, "CONST"},
};
const NamedBits kLevelNames[] = {
    {tp::PARAM_CUST_SELDOM, "SELDOM"}, {tp::PARAM_CUST_COMMON, "COMMON"},
    {tp::PARAM_CUST_NORMAL, "NORMAL"}, {tp::PARAM_CUST_EXPERT, "EXPERT"},
    {tp::PARAM_CUST_DEVEL, "DEVEL"},   {tp::PARAM_CUST_NEVER, "NEVER"},
};

// The prefix is added whatever the type, so a record with a wrong RANGED bit shows up as
// ranged_string or the like in the messages and figures.
std::string kind_name(const tp::nodef_value* def) {
  std::string ranged = is_ranged(def) ? "ranged_" : "";
  switch (type_code(def)) {
    case tc::PARAM_TYPE_STRING: return ranged + "string";
    case tc::PARAM_TYPE_INT: return ranged + "int";
    case tc::PARAM_TYPE_BOOL: return ranged + "bool";
    case tc::PARAM_TYPE_DOUBLE: return ranged + "double";
    case tc::PARAM_TYPE_LONG: return ranged + "long";
    // An unknown code still gets a name, so the differences can show the record.
    default: return "type code " + std::to_string(type_code(def));
  }
}

std::string level_name(const tp::nodef_value* def) {
  for (const NamedBits& named : kLevelNames) {
    if (level(def) == named.bits) return named.name;
  }
  // A value between the named levels keeps its number here and so appears as a figure of its own.
  return "unassigned (" + std::to_string(level(def)) + ")";
}

// "PATH,NORECONFIG", or "-" for none, in the order of kFlagNames.
std::string flag_names(const tp::nodef_value* def) {
  std::string names;
  for (const NamedBits& named : kFlagNames) {
    if (has_flag(def, named.bits)) names += (names.empty() ? "" : ",") + std::string(named.name);
  }
  return names.empty() ? "-" : names;
}

// The figures of expected_make_up.txt as the table has them.
std::map<std::string, int> make_up_of_table() {
  std::map<std::string, int> figures;
  // make_up_differences reads an absent figure as 0, so a figure that stays at zero here compares
  // the same as one that was never entered.
  for (const NamedBits& named : kLevelNames) figures[std::string("level ") + named.name] = 0;
  for (const NamedBits& named : kFlagNames) figures[std::string("flag ") + named.name] = 0;
  // The first of each pair is searched for, the second goes into the figure's name and must match
  // expected_make_up.txt. The two characters of \"$(\" must be adjacent, so $RANDOM_INTEGER( does
  // not count as one.
  const std::pair<const char*, const char*> text_parts[] = {
      {"$(", "$("},
      {"@(", "@("},
      {"$RANDOM_INTEGER(", "$RANDOM_INTEGER("},
      {"\"", "a double quote"},
      {",", "a comma"},
      {"%", "%"},
      {"\\", "a backslash"},
  };
  for (const auto& [part, name] : text_parts) figures[std::string("texts holding ") + name] = 0;
  for (const char* name : {"texts that are empty", "empty texts outside PATH records",
                           "texts beginning or ending with a space", "texts of several lines",
                           "keys in mixed case", "rows with a record", "rows without a record"}) {
    figures[name] = 0;
  }

  figures["rows"] = tp::defaults_count;
  for (int i = 0; i < tp::defaults_count; ++i) {
    std::string key = tp::defaults[i].key;
    // The comparison adds 0 or 1. One lower-case letter is enough, so a key wholly in lower case
    // counts too.
    figures["keys in mixed case"] +=
        key.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos;
    const tp::nodef_value* def = tp::defaults[i].def;
    // The key has been counted by now; everything below reads the record and needs it to exist.
    if (def == nullptr) {
      ++figures["rows without a record"];
      continue;
    }
    ++figures["rows with a record"];
    ++figures["kind " + kind_name(def)];
    ++figures["level " + level_name(def)];
    for (const NamedBits& named : kFlagNames)
      figures[std::string("flag ") + named.name] += has_flag(def, named.bits);
    // Ties the three properties together, which the separate counts cannot do: two records that
    // swapped levels would leave those unchanged. A name reads, for instance, \"combination
    // ranged_int RANGED,RESTART NORMAL\".
    ++figures["combination " + kind_name(def) + " " + flag_names(def) + " " + level_name(def)];
    std::string text = def->psz;
    for (const auto& [part, name] : text_parts)
      figures[std::string("texts holding ") + name] += contains(text, part);
    figures["texts that are empty"] += text.empty();
    figures["empty texts outside PATH records"] +=
        text.empty() && !has_flag(def, tp::PARAM_FLAGS_PATH);
    figures["texts beginning or ending with a space"] +=
        !text.empty() && (text.front() == ' ' || text.back() == ' ');
    figures["texts of several lines"] += contains(text, "\n");
  }
  return figures;
}

// One line for every figure whose count differs.
std::string make_up_differences(const std::map<std::string, int>& documented,
                                const std::map<std::string, int>& actual) {
  // The names of both sides are merged, so a figure that just one of them has is compared with 0
  // on the other. The set also puts the report in alphabetical order.
  std::set<std::string> names;
  for (const auto& [name, count] : documented) names.insert(name);
  for (const auto& [name, count] : actual) names.insert(name);
  std::ostringstream out;
  for (const std::string& name : names) {
    int want = documented.count(name) ? documented.at(name) : 0;
    int have = actual.count(name) ? actual.at(name) : 0;
    if (want != have)
      out << "  " << name << ": " << have << " in the table, " << want << " documented\n";
  }
  return out.str();
}

// A row of a table as the data files list it: its key, and what they say of its
// record ("a record" or "no record" for the main table, the record's kind for a
// side table).
struct KeyRow {
  std::string key;
  // Compared for equality and nothing else, so both sides of a comparison must use the same words.
  std::string record;
};

// These words must stay the same as the ones documented_key_rows writes, or every row would
// differ.
std::string record_word(const tp::nodef_value* def) { return def ? "a record" : "no record"; }

// expected_keys.txt: one key a line in row order, " (none)" after a key without a record.
std::vector<KeyRow> documented_key_rows() {
  std::vector<KeyRow> rows;
  const std::string none = " (none)";
  for (const auto& [where, line] : data_lines("expected_keys.txt")) {
    // True when the line marks a row without a record. \"VM (none)\" would become the key VM with
    // \"no record\", the seven characters of the mark cut off.
    bool keyless = line.ends_with(none);
    rows.push_back({keyless ? line.substr(0, line.size() - none.size()) : line,
                    keyless ? "no record" : "a record"});
  }
  return rows;
}

std::vector<KeyRow> key_rows_of(const tp::key_value_pair* table, int count) {
  std::vector<KeyRow> rows;
  for (int i = 0; i < count; ++i) rows.push_back({table[i].key, record_word(table[i].def)});
  return rows;
}

// One line for every key added, missing or changed between the rows of `table` and
// their list in `file`; when they hold the same keys alike, the first row where
// their order differs.
std::string key_list_differences(const std::vector<KeyRow>& documented,
                                 const std::vector<KeyRow>& actual, const std::string& table,
                                 const std::string& file) {
  // The maps answer whether a key is on the other side and with what record. They lose the row
  // order, so the vectors are still needed for the last loop.
  std::map<std::string, std::string> documented_keys, actual_keys;
  for (const KeyRow& row : documented) documented_keys[row.key] = row.record;
  for (const KeyRow& row : actual) actual_keys[row.key] = row.record;
  std::ostringstream out;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    auto documented_key = documented_keys.find(actual[i].key);
    if (documented_key == documented_keys.end()) {
      out << "  " << actual[i].key << ": row " << i << " of " << table << ", not in " << file
          << "\n";
    } else if (documented_key->second != actual[i].record) {
      out << "  " << actual[i].key << ": " << actual[i].record << " in " << table << ", "
          << documented_key->second << " in " << file << "\n";
    }
  }
  for (const KeyRow& row : documented) {
    if (!actual_keys.count(row.key))
      out << "  " << row.key << ": in " << file << ", not in " << table << "\n";
  }
  // Order is compared once the keys agree. With a key added or missing, the rows after it would
  // all be shifted and the real change would be lost among them.
  if (!out.str().empty()) return out.str();
  for (std::size_t i = 0; i < std::min(documented.size(), actual.size()); ++i) {
    if (documented[i].key != actual[i].key) {
      out << "  row " << i << " of " << table << ": " << actual[i].key << " there, "
          << documented[i].key << " in " << file << "\n";
      // One moved key displaces others, so the first mismatch is enough to find it.
      break;
    }
  }
  return out.str();
}

// A per-subsystem or metaknob table: its name (the key of its row in the table of
// tables) and its rows, with each record's kind.
struct SideTable {
  std::string name;
  std::vector<KeyRow> rows;
};

// The two tables of tables, with what their tables' names end in and the value
// that describes each.
struct TableOfTables {
  const char* name;
  // Appended to a table's name in messages, so that MASTER is shown as MASTER$defaults, the name
  // of its array.
  const char* suffix;
  const tp::key_table_pair* tables;
  int count;
  const tp::ktp_value* description;
};
// The names must match the first word of the headings in expected_side_tables.txt. The order
// counts too: TablesGoByTheirNamesWithTheirCounts takes subsystems at index 0 and metaknobsets at
// index 1.
const TableOfTables kTablesOfTables[] = {
    {"subsystems", "$defaults", tp::subsystems, tp::subsystems_count, &tp::def_subsystems},
    {"metaknobsets", "$knobs", tp::metaknobsets, tp::metaknobsets_count, &tp::def_metaknobsets},
};

const char kSideTablesFile[] = "expected_side_tables.txt";

// expected_side_tables.txt: a "[TABLE_OF_TABLES NAME]" line for each table, then
// "KEY KIND" for each of its rows; by the name of the table of tables.
std::map<std::string, std::vector<SideTable>> documented_side_tables() {
  std::map<std::string, std::vector<SideTable>> tables;
  // Points at the list that the latest heading belongs to. A std::map does not move its elements
  // when others are inserted, so the pointer stays valid as groups are added.
  std::vector<SideTable>* group = nullptr;
  for (const auto& [where, line] : data_lines(kSideTablesFile)) {
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    // For \"[subsystems MASTER]\" the two words are \"[subsystems\" and \"MASTER]\"; cutting one
    // bracket from each gives the group subsystems and a new table MASTER with no rows yet.
    if (first.starts_with("[") && second.ends_with("]")) {
      group = &tables[first.substr(1)];
      // Reached by headings alone, so each heading opens a table and the rows below go to the last
      // one opened. A group always has at least one table by then.
      group->push_back({second.substr(0, second.size() - 1), {}});
    } else if (group == nullptr || second.empty()) {
      ADD_FAILURE() << where << ": expected [TABLE_OF_TABLES NAME], or KEY KIND below one";
    } else {
      group->back().rows.push_back({first, second});
    }
  }
  return tables;
}

std::vector<SideTable> side_tables_of(const TableOfTables& tables) {
  std::vector<SideTable> side_tables;
  for (int t = 0; t < tables.count; ++t) {
    const tp::key_table_pair& listed = tables.tables[t];
    std::vector<KeyRow> rows;
    for (int i = 0; i < listed.cElms; ++i) {
      const tp::nodef_value* def = listed.aTable[i].def;
      rows.push_back({listed.aTable[i].key, def ? kind_name(def) : "no record"});
    }
    side_tables.push_back({listed.key, rows});
  }
  return side_tables;
}

// The record is left empty on both sides, so key_list_differences compares nothing but the tables'
// names and their order.
std::vector<KeyRow> names_of(const std::vector<SideTable>& tables) {
  std::vector<KeyRow> names;
  for (const SideTable& table : tables) names.push_back({table.name, ""});
  return names;
}

// One line for every table added, missing or out of order in a table of tables, and
// for every row added, missing or changed in a table that both list.
std::string side_table_differences(
    const std::map<std::string, std::vector<SideTable>>& documented) {
  std::string out;
  for (const TableOfTables& tables : kTablesOfTables) {
    auto listed = documented.find(tables.name);
    // A group absent from the file counts as an empty list, so each of its tables is reported as
    // not listed.
    std::vector<SideTable> wanted =
        listed == documented.end() ? std::vector<SideTable>{} : listed->second;
    std::vector<SideTable> actual = side_tables_of(tables);
    out += key_list_differences(names_of(wanted), names_of(actual), tables.name, kSideTablesFile);
    for (const SideTable& table : actual) {
      // Tables are matched by name and not by position, because one added table would shift the
      // rest. A table without a partner has already been reported by the comparison of names
      // above.
      for (const SideTable& wanted_table : wanted) {
        if (wanted_table.name == table.name)
          out += key_list_differences(wanted_table.rows, table.rows, table.name + tables.suffix,
                                      kSideTablesFile);
      }
    }
  }
  return out;
}

// The flag bits and levels that make a record one that expected_records.txt
// must list.
const int kDocumentedBits = tp::PARAM_FLAGS_RANGED | tp::PARAM_FLAGS_RESTART |
                            tp::PARAM_FLAGS_NORECONFIG | tp::PARAM_FLAGS_CONST |
                            tp::PARAM_CUST_MASK;

// A record as a line of expected_records.txt gives it, its numbers read.
struct RecordFields {
  std::string kind;
  std::string flags;  // as flag_names() writes them
  std::string level;
  std::optional<std::pair<double, double>> range;  // min and max of a ranged record
  std::optional<double> value;                     // none for a string record; a bool's is 0 or 1
  std::string text;
  // Compares every field, the numbers exactly. A range bound that was read as NaN makes the record
  // unequal to any other.
  bool operator==(const RecordFields&) const = default;
};

RecordFields fields_of(const tp::nodef_value* def) {
  RecordFields fields{kind_name(def), flag_names(def), level_name(def), {}, {}, def->psz};
  // Range and value stay empty where the kind has none, so an expected line that gives one anyway
  // counts as a difference.
  if (is_ranged(def)) fields.range = bounds(def);
  if (type_code(def) != tc::PARAM_TYPE_STRING) fields.value = numeric_value(def);
  return fields;
}

// The shortest decimal that reads back as `number`.
std::string number_text(double number) {
  // The longest shortest form of a double has 24 characters, so 32 are enough. to_chars writes no
  // terminating zero, which is why the string is built from the two pointers.
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    // Escapes what unquoted resolves, and writes a newline as two characters so that a record
    // stays on one line.
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  }
  return out + "\"";
}

// The line of expected_records.txt that holds `fields`, for messages.
std::string record_line(const std::string& key, const RecordFields& fields) {
  std::string range =
      fields.range ? number_text(fields.range->first) + ".." + number_text(fields.range->second)
                   : "-";
  // A bool is written as a word; number_field turns it back into 1 or 0, so a printed line can be
  // copied into the data file as it stands.
  std::string value = !fields.value           ? "-"
                      : fields.kind == "bool" ? (*fields.value != 0 ? "true" : "false")
                                              : number_text(*fields.value);
  return key + "  " + fields.kind + "  " + fields.flags + "  " + fields.level + "  " + range +
         "  " + value + "  " + quoted(fields.text);
}

std::optional<double> number_field(const std::string& field, const std::string& where) {
  if (field == "-") return std::nullopt;
  if (field == "true") return 1;
  if (field == "false") return 0;
  char* end = nullptr;
  double number = std::strtod(field.c_str(), &end);
  // The failure does not stop the run: the number read so far is returned and the rest of the file
  // is still checked.
  if (field.empty() || *end != '\0') ADD_FAILURE() << where << ": \"" << field << "\" is no number";
  return number;
}

// The text of a double-quoted field with \\, \", \n and \t resolved.
std::string unquoted(const std::string& field, const std::string& where) {
  // The size test is needed for a single quote mark, which is both the first and the last
  // character.
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') {
    ADD_FAILURE() << where << ": the text must stand in double quotes";
    return "";
  }
  std::string text;
  for (std::size_t i = 1; i + 1 < field.size(); ++i) {
    // A backslash right before the closing quote has nothing to escape and is kept as it is;
    // taking the next character would consume the closing quote.
    if (field[i] != '\\' || i + 2 >= field.size()) {
      text += field[i];
      continue;
    }
    char escaped = field[++i];
    // Any other escaped character stands for itself, which covers the backslash and the double
    // quote.
    text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
  }
  return text;
}

// A line of expected_records.txt with its place.
struct DocumentedRecord {
  std::string where;
  RecordFields fields;
};

// expected_records.txt: KEY KIND FLAGS LEVEL RANGE VALUE "TEXT" lines.
std::map<std::string, DocumentedRecord> documented_records() {
  std::map<std::string, DocumentedRecord> records;
  for (const auto& [where, line] : data_lines("expected_records.txt")) {
    std::istringstream fields(line);
    std::string key, range, value, text;
    RecordFields record;
    // The six fields before the text hold no spaces. std::ws drops the gap after them, so the text
    // can be taken as the whole rest of the line, its own spaces included.
    fields >> key >> record.kind >> record.flags >> record.level >> range >> value >> std::ws;
    std::getline(fields, text);
    // For \"0..100\" the dots are found at 1, giving 0 and 100. A single \"-\" has no dots and
    // leaves the range empty.
    std::size_t dots = range.find("..");
    if (dots != std::string::npos) {
      // A bound given as \"-\" becomes NaN, which equals no real bound, so the line is reported as
      // different.
      record.range = {number_field(range.substr(0, dots), where).value_or(NAN),
                      number_field(range.substr(dots + 2), where).value_or(NAN)};
    }
    record.value = number_field(value, where);
    record.text = unquoted(text, where);
    // The key is the map's index, so a second line for the same key replaces the first.
    records[key] = {where, record};
  }
  return records;
}

// One line for every record that differs from its line in expected_records.txt,
// every line whose key has no record, and every record with a documented flag
// or level that has no line.
std::string record_differences(const std::map<std::string, DocumentedRecord>& documented) {
  std::ostringstream out;
  std::set<std::string> found;
  for (const tp::key_value_pair* row : rows_with_records()) {
    RecordFields actual = fields_of(row->def);
    auto listed = documented.find(row->key);
    if (listed == documented.end()) {
      // A record may be left out of the file if none of these bits is set. PATH is not among them,
      // so a record with just that flag needs no line.
      if ((row->def->flags & kDocumentedBits) != 0)
        out << "  " << row->key << ": " << actual.flags << " " << actual.level
            << " in the table, not in expected_records.txt; its line:\n    "
            << record_line(row->key, actual) << "\n";
      continue;
    }
    // Marked as found even if the fields differ, so the loop below reports just the lines whose
    // key has no record at all.
    found.insert(row->key);
    if (listed->second.fields != actual)
      out << "  " << listed->second.where << ": " << record_line(row->key, listed->second.fields)
          << "\n    in the table: " << record_line(row->key, actual) << "\n";
  }
  for (const auto& [key, record] : documented) {
    if (!found.count(key))
      out << "  " << record.where << ": " << key << " has no record in the table\n";
  }
  return out.str();
}

TEST(DefaultsTable, HasTheDocumentedKeysRecordsAndMakeUp) {
  std::string keys =
      key_list_differences(documented_key_rows(), key_rows_of(tp::defaults, tp::defaults_count),
                           "defaults", "expected_keys.txt");
  std::string records = record_differences(documented_records());
  std::string figures = make_up_differences(documented_make_up(), make_up_of_table());
  std::string side_tables = side_table_differences(documented_side_tables());
  // All four comparisons have run by now, so a single failure shows everything that has to be
  // updated together.
  if (keys.empty() && records.empty() && figures.empty() && side_tables.empty()) return;
  ADD_FAILURE() << "The defaults tables differ from their documented make-up.\n"
                << (keys.empty() ? "" : "Keys:\n" + keys)
                << (records.empty() ? "" : "Records:\n" + records)
                << (figures.empty() ? "" : "Figures:\n" + figures)
                << (side_tables.empty() ? "" : "Side tables:\n" + side_tables) << kDeliberateChange;
}

TEST(DefaultsTable, KeysAreWellFormedAndStrictlyAscendingUnderTheCaseFoldingOrder) {
  EXPECT_EQ(static_cast<int>(std::size(tp::defaults)), tp::defaults_count);
  for (int i = 0; i < tp::defaults_count; ++i) {
    // Has to stop the test, since the next line builds a string from the pointer and a null one is
    // undefined behaviour.
    ASSERT_NE(tp::defaults[i].key, nullptr) << "row " << i;
    std::string key = tp::defaults[i].key;
    SCOPED_TRACE(key);
    EXPECT_GE(key.size(), 2u);
    EXPECT_LE(key.size(), 56u);
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(key[0])));
    // Every character allowed here sorts after '!', which the lookup test relies on when it
    // appends '!' to a key to make an absent one.
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
        std::string::npos);
    if (i > 0) {
      // Strictly ascending order also rules out two keys that differ in case alone, which a search
      // ignoring case could not tell apart.
      EXPECT_TRUE(sorts_before(tp::defaults[i - 1].key, key))
          << "after " << tp::defaults[i - 1].key;
    }
  }
}

TEST(DefaultsTable, CaseFoldingOrderPutsUnderscoreBeforeLettersAndPrefixesFirst) {
  struct Pair {
    const char* first;
    const char* second;
  };
  // Each pair is one that another order could get wrong. ActivityTimer and
  // ADD_WINDOWS_FIREWALL_EXCEPTION, for example, would swap under plain byte order, where 'c' (99)
  // comes after 'D' (68).
  const Pair pairs[] = {
      {"ADSTASH_SE_USE_HTTPS", "ADSTASH_SE_USERNAME"},
      {"ALL_DEBUG", "ALLOW_ADMIN_COMMANDS"},
      {"APPEND_REQ_VM", "APPEND_REQUIREMENTS"},
      {"ACCOUNTING_DOMAIN", "ActivityTimer"},
      {"ActivityTimer", "ADD_WINDOWS_FIREWALL_EXCEPTION"},
      {"VM", "VM_GAHP_CONFIG"},
      {"XEN_SCRIPT", "ZODAVI_ABORT_DUPLICATES"},
      {"MAX_VM_GAHP_LOG", "MAX_ZODAVI_LOG"},
  };
  // A linear search by exact spelling, so that finding a row does not depend on the order under
  // test. -1 fails the assertions below.
  auto row_of = [](const char* key) {
    for (int i = 0; i < tp::defaults_count; ++i) {
      if (std::string(key) == tp::defaults[i].key) return i;
    }
    return -1;
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(std::string(pair.first) + " before " + pair.second);
    int first = row_of(pair.first);
    int second = row_of(pair.second);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The table's rows and sorts_before are checked against the same pair, so neither can drift
    // from the expected order unnoticed.
    EXPECT_LT(first, second);
    EXPECT_TRUE(sorts_before(pair.first, pair.second));
  }
}

TEST(DefaultsTable, EveryRecordHasItsOwnRowAndAWellFormedFlagWord) {
  std::set<const tp::nodef_value*> seen;
  for (const tp::key_value_pair* row : rows_with_records()) {
    SCOPED_TRACE(row->key);
    const tp::nodef_value* def = row->def;
    // insert reports false when the pointer is already in the set, meaning that an earlier row
    // uses the same record.
    EXPECT_TRUE(seen.insert(def).second) << "record shared with another row";
    ASSERT_NE(def->psz, nullptr);
    EXPECT_EQ(def->flags & ~kAllowedBits, 0) << std::hex << def->flags;
    EXPECT_TRUE(is_record_type_code(type_code(def))) << type_code(def);
    EXPECT_LE(level(def), tp::PARAM_CUST_NEVER);
    if (is_ranged(def)) {
      EXPECT_TRUE(type_code(def) == tc::PARAM_TYPE_INT || type_code(def) == tc::PARAM_TYPE_DOUBLE);
    }
    if (has_flag(def, tp::PARAM_FLAGS_PATH)) {
      EXPECT_EQ(type_code(def), tc::PARAM_TYPE_STRING);
    }
    if (has_flag(def, tp::PARAM_FLAGS_CONST)) {
      // Passes only when both flags are clear.
      EXPECT_FALSE(has_flag(def, tp::PARAM_FLAGS_RESTART | tp::PARAM_FLAGS_NORECONFIG));
      EXPECT_EQ(level(def), tp::PARAM_CUST_SELDOM);
    }
  }
}

TEST(DefaultsTable, TextsArePrintableAtMost280CharactersAndNeverNull) {
  for (const tp::key_value_pair* row : rows_with_records()) {
    SCOPED_TRACE(row->key);
    std::string text = row->def->psz;
    EXPECT_LE(text.size(), 280u);
    EXPECT_NE(text, "NULL");
    // Newline is the one control character allowed; a tab fails. Bytes above 127 fail whether char
    // is signed or not, being either negative or greater than '~'.
    for (char ch : text)
      EXPECT_TRUE((ch >= ' ' && ch <= '~') || ch == '\n') << static_cast<int>(ch);
  }
}

TEST(DefaultsTable, EveryTypedValueFollowsFromItsText) {
  for (const tp::key_value_pair* row : rows_with_records()) {
    SCOPED_TRACE(std::string(row->key) + " = \"" + row->def->psz + "\"");
    const tp::nodef_value* def = row->def;
    if (type_code(def) == tc::PARAM_TYPE_STRING) continue;
    std::optional<double> derived = value_from_text(def);
    // Ends the test here, because the lines below dereference the optional.
    ASSERT_TRUE(derived.has_value()) << "the text breaks the rule of its kind";
    EXPECT_EQ(numeric_value(def), *derived);
    if (type_code(def) == tc::PARAM_TYPE_INT) {
      // The text is computed in long long, so one such as 3000000000 yields a number that no int
      // can hold.
      EXPECT_GE(*derived, std::numeric_limits<int>::min());
      EXPECT_LE(*derived, std::numeric_limits<int>::max());
    }
    if (!is_ranged(def)) continue;
    auto [min, max] = bounds(def);
    // The bounds are inclusive: a default equal to its minimum or maximum passes.
    EXPECT_LE(min, numeric_value(def));
    EXPECT_LE(numeric_value(def), max);
  }
}

// The side tables' rules. Which tables and rows there are is pinned by the
// whole-table test alone.

TEST(SideTables, EachTableOfTablesDescribesItselfAndListsItsTablesInTheTableOrder) {
  for (const TableOfTables& tables : kTablesOfTables) {
    SCOPED_TRACE(tables.name);
    // Compares addresses, not contents: the description must point at the very array that the test
    // walks.
    EXPECT_EQ(tables.description->aTables, tables.tables);
    EXPECT_EQ(tables.description->cTables, tables.count);
    for (int t = 0; t < tables.count; ++t) {
      const tp::key_table_pair& listed = tables.tables[t];
      SCOPED_TRACE(listed.key);
      // Must hold before the rows are read through the pointer.
      ASSERT_NE(listed.aTable, nullptr);
      EXPECT_GT(listed.cElms, 0);
      if (t > 0) {
        EXPECT_TRUE(sorts_before(tables.tables[t - 1].key, listed.key));
      }
      for (int i = 1; i < listed.cElms; ++i)
        EXPECT_TRUE(sorts_before(listed.aTable[i - 1].key, listed.aTable[i].key))
            << listed.aTable[i].key;
    }
  }
}

// Takes one table from each group and checks that its name leads to the array and count declared
// for it, which the ordering rules alone would not show.
TEST(SideTables, TablesGoByTheirNamesWithTheirCounts) {
  auto listed = [](const TableOfTables& tables, const char* name) -> const tp::key_table_pair* {
    for (int t = 0; t < tables.count; ++t) {
      if (std::string(tables.tables[t].key) == name) return &tables.tables[t];
    }
    return nullptr;
  };
  const tp::key_table_pair* master = listed(kTablesOfTables[0], "MASTER");
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->aTable, tp::MASTER$defaults);
  EXPECT_EQ(master->cElms, tp::MASTER$defaults_count);
  const tp::key_table_pair* feature = listed(kTablesOfTables[1], "FEATURE");
  ASSERT_NE(feature, nullptr);
  EXPECT_EQ(feature->aTable, tp::FEATURE$knobs);
  EXPECT_EQ(feature->cElms, tp::FEATURE$knobs_count);
}

TEST(SideTables, SubsystemRecordsHaveTheMainTablesKindsAndValuesFromTheirTexts) {
  // Indexed by the exact spelling of the key. A subsystem key that the main table lacks is not an
  // error; it merely has no kind to be compared with.
  std::map<std::string, const tp::nodef_value*> main_records;
  for (const tp::key_value_pair* row : rows_with_records()) main_records[row->key] = row->def;
  for (int t = 0; t < tp::subsystems_count; ++t) {
    const tp::key_table_pair& table = tp::subsystems[t];
    for (int i = 0; i < table.cElms; ++i) {
      SCOPED_TRACE(std::string(table.key) + " " + table.aTable[i].key);
      const tp::nodef_value* def = table.aTable[i].def;
      ASSERT_NE(def, nullptr);
      EXPECT_TRUE(is_record_type_code(type_code(def))) << type_code(def);
      auto in_main = main_records.find(table.aTable[i].key);
      if (in_main != main_records.end()) {
        // The kind includes the ranged_ prefix, so an int and a ranged int count as different.
        EXPECT_EQ(kind_name(def), kind_name(in_main->second));
      }
      if (type_code(def) != tc::PARAM_TYPE_STRING) {
        // An empty optional is unequal to any number, so a text that breaks its rule fails here
        // without a separate check.
        EXPECT_EQ(value_from_text(def), numeric_value(def));
      }
    }
  }
}

TEST(SideTables, MetaknobRecordsAreStrings) {
  for (int t = 0; t < tp::metaknobsets_count; ++t) {
    const tp::key_table_pair& table = tp::metaknobsets[t];
    for (int i = 0; i < table.cElms; ++i) {
      SCOPED_TRACE(std::string(table.key) + " " + table.aTable[i].key);
      ASSERT_NE(table.aTable[i].def, nullptr);
      EXPECT_EQ(kind_name(table.aTable[i].def), "string");
    }
  }
}

TEST(SideTables, NoRecordIsSharedBetweenRowsOfAnyTable) {
  // One set serves the main table and both groups, so a record used in two different tables is
  // caught as well as one used twice in the same table.
  std::set<const tp::nodef_value*> seen;
  for (const tp::key_value_pair* row : rows_with_records()) seen.insert(row->def);
  auto add_tables = [&](const tp::key_table_pair* tables, int count) {
    for (int t = 0; t < count; ++t) {
      for (int i = 0; i < tables[t].cElms; ++i) {
        SCOPED_TRACE(std::string(tables[t].key) + " " + tables[t].aTable[i].key);
        // A null pointer is stored like any other, so a second side table row without a record
        // would fail here too.
        EXPECT_TRUE(seen.insert(tables[t].aTable[i].def).second);
      }
    }
  };
  add_tables(tp::subsystems, tp::subsystems_count);
  add_tables(tp::metaknobsets, tp::metaknobsets_count);
}

}  // namespace
