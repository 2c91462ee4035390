// Checks every row of the compiled-in defaults tables against the documented make-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
#include "param_info_tables.h"
#include "scratch_dir.h"

namespace tp = tarvok_params;
namespace tc = tarvok_params::type_codes;

namespace {

// Every record kind begins with the head's fields at the head's offsets, so a row
// may be read through nodef_value whatever kind it points at.
template <typename Record>
constexpr bool begins_like_head() {
  return offsetof(Record, psz) == offsetof(tp::nodef_value, psz) &&
         offsetof(Record, flags) == offsetof(tp::nodef_value, flags);
}
static_assert(begins_like_head<tp::string_value>() && begins_like_head<tp::bool_value>() &&
              begins_like_head<tp::int_value>() && begins_like_head<tp::long_value>() &&
              begins_like_head<tp::double_value>() && begins_like_head<tp::ranged_int_value>() &&
              begins_like_head<tp::ranged_double_value>());

const int kAllowedBits = tp::PARAM_FLAGS_TYPE_MASK | tp::PARAM_FLAGS_RANGED | tp::PARAM_FLAGS_PATH |
                         tp::PARAM_FLAGS_RESTART | tp::PARAM_FLAGS_NORECONFIG |
                         tp::PARAM_FLAGS_CONST | tp::PARAM_CUST_MASK;

int type_code(const tp::nodef_value* def) { return def->flags & tp::PARAM_FLAGS_TYPE_MASK; }
bool is_ranged(const tp::nodef_value* def) { return (def->flags & tp::PARAM_FLAGS_RANGED) != 0; }
bool has_flag(const tp::nodef_value* def, int flag) { return (def->flags & flag) != 0; }
int level(const tp::nodef_value* def) { return def->flags & tp::PARAM_CUST_MASK; }

// The type codes that a record of the main table may carry.
bool is_record_type_code(int code) {
  return code == tc::PARAM_TYPE_STRING || code == tc::PARAM_TYPE_INT ||
         code == tc::PARAM_TYPE_BOOL || code == tc::PARAM_TYPE_DOUBLE ||
         code == tc::PARAM_TYPE_LONG;
}

// The record's typed value as a double (a bool as 0 or 1); NaN for a string record.
double numeric_value(const tp::nodef_value* def) {
  const void* record = def;
  switch (type_code(def)) {
    case tc::PARAM_TYPE_BOOL: return static_cast<const tp::bool_value*>(record)->val ? 1 : 0;
    case tc::PARAM_TYPE_INT:
      return is_ranged(def) ? static_cast<const tp::ranged_int_value*>(record)->val
                            : static_cast<const tp::int_value*>(record)->val;
    case tc::PARAM_TYPE_LONG:
      return static_cast<double>(static_cast<const tp::long_value*>(record)->val);
    case tc::PARAM_TYPE_DOUBLE:
      return is_ranged(def) ? static_cast<const tp::ranged_double_value*>(record)->val
                            : static_cast<const tp::double_value*>(record)->val;
    default: return std::nan("");
  }
}

// min and max of a ranged record.
std::pair<double, double> bounds(const tp::nodef_value* def) {
  const void* record = def;
  if (type_code(def) == tc::PARAM_TYPE_INT) {
    auto ranged = static_cast<const tp::ranged_int_value*>(record);
    return {ranged->min, ranged->max};
  }
  auto ranged = static_cast<const tp::ranged_double_value*>(record);
  return {ranged->min, ranged->max};
}

// The order of the tables, written out independently of the lookup's comparison.
bool sorts_before(const std::string& left, const std::string& right) {
  auto fold = [](char ch) {
    unsigned char byte = static_cast<unsigned char>(ch);
    return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
  };
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                      [&](char a, char b) { return fold(a) < fold(b); });
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool is_decimal_integer(const std::string& text) {
  std::size_t digits = (!text.empty() && text[0] == '-') ? 1 : 0;
  return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// The rules by which a typed value follows from its text, written independently of
// the generator. std::nullopt: the text breaks the rules of its kind.
std::optional<double> integer_from_text(const std::string& text) {
  if (contains(text, "$(")) return 0;
  long long product = 1;
  std::stringstream factors(text);
  for (std::string factor; std::getline(factors, factor, '*');) {
    if (!is_decimal_integer(factor)) return std::nullopt;
    product *= std::stoll(factor);
  }
  return static_cast<double>(product);
}

std::optional<double> double_from_text(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> bool_from_text(const std::string& text) {
  if (text == "true" || text == "True") return 1;
  if (text == "false" || text == "False" || contains(text, "$(")) return 0;
  return std::nullopt;
}

std::optional<double> value_from_text(const tp::nodef_value* def) {
  switch (type_code(def)) {
    case tc::PARAM_TYPE_INT:
    case tc::PARAM_TYPE_LONG: return integer_from_text(def->psz);
    case tc::PARAM_TYPE_DOUBLE: return double_from_text(def->psz);
    case tc::PARAM_TYPE_BOOL: return bool_from_text(def->psz);
    default: return std::nullopt;
  }
}

std::vector<const tp::key_value_pair*> rows_with_records() {
  std::vector<const tp::key_value_pair*> rows;
  for (int i = 0; i < tp::defaults_count; ++i) {
    if (tp::defaults[i].def != nullptr) rows.push_back(&tp::defaults[i]);
  }
  return rows;
}

template <typename Predicate>
std::set<std::string> keys_of_records(Predicate predicate) {
  std::set<std::string> keys;
  for (const tp::key_value_pair* row : rows_with_records()) {
    if (predicate(row->def)) keys.insert(row->key);
  }
  return keys;
}

const tp::nodef_value* record_of(const std::string& key) {
  for (int i = 0; i < tp::defaults_count; ++i) {
    if (key == tp::defaults[i].key) return tp::defaults[i].def;
  }
  ADD_FAILURE() << "no row for " << key;
  return nullptr;
}

// ---------------------------------------------------------------------------
// The whole-table test. The documented make-up of the main table (how many rows,
// records, kinds, levels, flags and kinds of text it has) and its key list in
// expected_keys.txt are pinned here and nowhere else: every other test takes its
// counts from the table itself, so a deliberate change to the data fails this
// test alone.

const char kDeliberateChange[] =
    "If the change to the defaults is deliberate, update kDocumentedMakeUp in "
    "tests/defaults/param_tables_test.cpp and tests/defaults/expected_keys.txt to match.";

// Figure name -> count. A record's "combination" is its kind, flags and level as a
// line of param_defaults.txt writes them.
const std::map<std::string, int> kDocumentedMakeUp = {
    {"rows", 1190},
    {"rows with a record", 969},
    {"rows without a record", 221},
    {"keys in mixed case", 38},
    {"kind string", 425},
    {"kind bool", 274},
    {"kind int", 201},
    {"kind ranged_int", 52},
    {"kind double", 7},
    {"kind long", 5},
    {"kind ranged_double", 5},
    {"level SELDOM", 923},
    {"level COMMON", 0},
    {"level NORMAL", 0},
    {"level EXPERT", 25},
    {"level DEVEL", 18},
    {"level NEVER", 3},
    {"flag PATH", 134},
    {"flag RANGED", 57},
    {"flag NORECONFIG", 53},
    {"flag CONST", 29},
    {"flag RESTART", 23},
    {"combination string - SELDOM", 254},
    {"combination string PATH SELDOM", 125},
    {"combination string CONST SELDOM", 17},
    {"combination string RESTART EXPERT", 6},
    {"combination string RESTART SELDOM", 5},
    {"combination string - DEVEL", 5},
    {"combination string PATH DEVEL", 4},
    {"combination string - EXPERT", 3},
    {"combination string PATH,NORECONFIG SELDOM", 3},
    {"combination string PATH,NORECONFIG EXPERT", 2},
    {"combination string NORECONFIG SELDOM", 1},
    {"combination bool - SELDOM", 222},
    {"combination bool NORECONFIG SELDOM", 22},
    {"combination bool CONST SELDOM", 10},
    {"combination bool - DEVEL", 8},
    {"combination bool - EXPERT", 5},
    {"combination bool NORECONFIG EXPERT", 4},
    {"combination bool RESTART SELDOM", 2},
    {"combination bool RESTART EXPERT", 1},
    {"combination int - SELDOM", 170},
    {"combination int NORECONFIG SELDOM", 20},
    {"combination int RESTART SELDOM", 3},
    {"combination int - NEVER", 3},
    {"combination int CONST SELDOM", 2},
    {"combination int - EXPERT", 1},
    {"combination int - DEVEL", 1},
    {"combination int NORECONFIG EXPERT", 1},
    {"combination ranged_int RANGED SELDOM", 44},
    {"combination ranged_int RANGED,RESTART SELDOM", 6},
    {"combination ranged_int RANGED EXPERT", 2},
    {"combination double - SELDOM", 7},
    {"combination long - SELDOM", 5},
    {"combination ranged_double RANGED SELDOM", 5},
    {"texts holding $(", 227},
    {"texts holding @(", 1},
    {"texts holding $RANDOM_INTEGER(", 1},
    {"texts holding a double quote", 7},
    {"texts holding a comma", 32},
    {"texts holding %", 6},
    {"texts that are empty", 14},
    {"texts beginning or ending with a space", 3},
    {"texts of several lines", 2},
};

// Names of the flag word's parts, as param_defaults.txt writes them.
struct NamedBits {
  int bits;
  const char* name;
};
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

std::string kind_name(const tp::nodef_value* def) {
  std::string ranged = is_ranged(def) ? "ranged_" : "";
  switch (type_code(def)) {
    case tc::PARAM_TYPE_STRING: return ranged + "string";
    case tc::PARAM_TYPE_INT: return ranged + "int";
    case tc::PARAM_TYPE_BOOL: return ranged + "bool";
    case tc::PARAM_TYPE_DOUBLE: return ranged + "double";
    case tc::PARAM_TYPE_LONG: return ranged + "long";
    default: return "type code " + std::to_string(type_code(def));
  }
}

std::string level_name(const tp::nodef_value* def) {
  for (const NamedBits& named : kLevelNames) {
    if (level(def) == named.bits) return named.name;
  }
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

// The figures of kDocumentedMakeUp as the table has them.
std::map<std::string, int> make_up_of_table() {
  std::map<std::string, int> figures;
  for (const NamedBits& named : kLevelNames) figures[std::string("level ") + named.name] = 0;
  for (const NamedBits& named : kFlagNames) figures[std::string("flag ") + named.name] = 0;
  const std::pair<const char*, const char*> text_parts[] = {
      {"$(", "$("},
      {"@(", "@("},
      {"$RANDOM_INTEGER(", "$RANDOM_INTEGER("},
      {"\"", "a double quote"},
      {",", "a comma"},
      {"%", "%"},
  };
  for (const auto& [part, name] : text_parts) figures[std::string("texts holding ") + name] = 0;
  for (const char* name :
       {"texts that are empty", "texts beginning or ending with a space", "texts of several lines",
        "keys in mixed case", "rows with a record", "rows without a record"}) {
    figures[name] = 0;
  }

  figures["rows"] = tp::defaults_count;
  for (int i = 0; i < tp::defaults_count; ++i) {
    std::string key = tp::defaults[i].key;
    figures["keys in mixed case"] +=
        key.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos;
    const tp::nodef_value* def = tp::defaults[i].def;
    if (def == nullptr) {
      ++figures["rows without a record"];
      continue;
    }
    ++figures["rows with a record"];
    ++figures["kind " + kind_name(def)];
    ++figures["level " + level_name(def)];
    for (const NamedBits& named : kFlagNames)
      figures[std::string("flag ") + named.name] += has_flag(def, named.bits);
    ++figures["combination " + kind_name(def) + " " + flag_names(def) + " " + level_name(def)];
    std::string text = def->psz;
    for (const auto& [part, name] : text_parts)
      figures[std::string("texts holding ") + name] += contains(text, part);
    figures["texts that are empty"] += text.empty();
    figures["texts beginning or ending with a space"] +=
        !text.empty() && (text.front() == ' ' || text.back() == ' ');
    figures["texts of several lines"] += contains(text, "\n");
  }
  return figures;
}

// One line for every figure whose count differs.
std::string make_up_differences(const std::map<std::string, int>& documented,
                                const std::map<std::string, int>& actual) {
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

// A key of the main table and whether it has a default record.
struct KeyRow {
  std::string key;
  bool has_record;
};

// expected_keys.txt: one key a line in row order, " (none)" after a key without a record.
std::vector<KeyRow> documented_key_rows() {
  std::vector<KeyRow> rows;
  std::stringstream lines(testing_support::read_file(EXPECTED_KEYS_PATH));
  const std::string none = " (none)";
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    bool keyless = line.ends_with(none);
    rows.push_back({keyless ? line.substr(0, line.size() - none.size()) : line, !keyless});
  }
  return rows;
}

std::vector<KeyRow> key_rows_of_table() {
  std::vector<KeyRow> rows;
  for (int i = 0; i < tp::defaults_count; ++i)
    rows.push_back({tp::defaults[i].key, tp::defaults[i].def != nullptr});
  return rows;
}

// One line for every key added, missing or changed between the two lists; when they
// hold the same keys alike, the first row where their order differs.
std::string key_list_differences(const std::vector<KeyRow>& documented,
                                 const std::vector<KeyRow>& actual) {
  std::map<std::string, bool> documented_keys, actual_keys;
  for (const KeyRow& row : documented) documented_keys[row.key] = row.has_record;
  for (const KeyRow& row : actual) actual_keys[row.key] = row.has_record;
  auto record_word = [](bool has_record) { return has_record ? "a record" : "no record"; };
  std::ostringstream out;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    auto documented_key = documented_keys.find(actual[i].key);
    if (documented_key == documented_keys.end()) {
      out << "  " << actual[i].key << ": row " << i << " of the table, not in expected_keys.txt\n";
    } else if (documented_key->second != actual[i].has_record) {
      out << "  " << actual[i].key << ": " << record_word(actual[i].has_record) << " in the table, "
          << record_word(documented_key->second) << " in expected_keys.txt\n";
    }
  }
  for (const KeyRow& row : documented) {
    if (!actual_keys.count(row.key))
      out << "  " << row.key << ": in expected_keys.txt, not in the table\n";
  }
  if (!out.str().empty()) return out.str();
  for (std::size_t i = 0; i < std::min(documented.size(), actual.size()); ++i) {
    if (documented[i].key != actual[i].key) {
      out << "  row " << i << ": " << actual[i].key << " in the table, " << documented[i].key
          << " in expected_keys.txt\n";
      break;
    }
  }
  return out.str();
}

TEST(DefaultsTable, HasTheDocumentedKeysAndMakeUp) {
  std::string keys = key_list_differences(documented_key_rows(), key_rows_of_table());
  std::string figures = make_up_differences(kDocumentedMakeUp, make_up_of_table());
  if (keys.empty() && figures.empty()) return;
  ADD_FAILURE() << "The defaults table differs from its documented make-up.\n"
                << (keys.empty() ? "" : "Keys:\n" + keys)
                << (figures.empty() ? "" : "Figures:\n" + figures) << kDeliberateChange;
}

TEST(DefaultsTable, KeysAreWellFormedAndStrictlyAscendingUnderTheCaseFoldingOrder) {
  EXPECT_EQ(static_cast<int>(std::size(tp::defaults)), tp::defaults_count);
  for (int i = 0; i < tp::defaults_count; ++i) {
    ASSERT_NE(tp::defaults[i].key, nullptr) << "row " << i;
    std::string key = tp::defaults[i].key;
    SCOPED_TRACE(key);
    EXPECT_GE(key.size(), 2u);
    EXPECT_LE(key.size(), 56u);
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(key[0])));
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
        std::string::npos);
    if (i > 0) {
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
    EXPECT_LT(first, second);
    EXPECT_TRUE(sorts_before(pair.first, pair.second));
  }
}

TEST(DefaultsTable, EveryRecordHasItsOwnRowAndAWellFormedFlagWord) {
  std::set<const tp::nodef_value*> seen;
  for (const tp::key_value_pair* row : rows_with_records()) {
    SCOPED_TRACE(row->key);
    const tp::nodef_value* def = row->def;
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
      EXPECT_FALSE(has_flag(def, tp::PARAM_FLAGS_RESTART | tp::PARAM_FLAGS_NORECONFIG));
      EXPECT_EQ(level(def), tp::PARAM_CUST_SELDOM);
    }
  }
}

TEST(DefaultsTable, NamedKeysCarryTheirFlagsAndLevels) {
  const std::set<std::string> constants = {"ActivityTimer",
                                           "HAVE_EXT_KRB5",
                                           "HOUR",
                                           "IsCollector",
                                           "IsMaster",
                                           "IsMPI",
                                           "IsNegotiator",
                                           "IsSchedd",
                                           "IsShadow",
                                           "IsStandard",
                                           "IsStartd",
                                           "IsStarter",
                                           "IsSubmit",
                                           "IsTool",
                                           "IsVanilla",
                                           "IsVM",
                                           "IsWindows",
                                           "MINUTE",
                                           "MPI",
                                           "PYTHON3_MODULE_SUFFIX",
                                           "PYTHON3_VERSION_MINOR",
                                           "SEC_DEFAULT_AUTHENTICATION_METHODS",
                                           "STANDARD",
                                           "StateTimer",
                                           "SYSTEM_VALID_SPOOL_FILES",
                                           "TARVOK_BUILD_PLATFORM",
                                           "TARVOK_VERSION",
                                           "VANILLA",
                                           "VM"};
  const std::set<std::string> restart = {"ADVERTISE_IPV4_FIRST",
                                         "COLLECTOR_MAX_FILE_DESCRIPTORS",
                                         "COLLECTOR_SOCKET_BUFSIZE",
                                         "COLLECTOR_TCP_SOCKET_BUFSIZE",
                                         "DISCARD_SESSION_KEYRING_ON_STARTUP",
                                         "IGNORE_DNS_PROTOCOL_PREFERENCE",
                                         "IGNORE_TARGET_PROTOCOL_PREFERENCE",
                                         "NETWORK_INTERFACE",
                                         "PIPE_BUFFER_MAX",
                                         "PREFER_IPV4",
                                         "PREFER_OUTBOUND_IPV4",
                                         "SCHEDD_MAX_FILE_DESCRIPTORS",
                                         "SCHEDD_ROUND_ATTR_DiskUsage",
                                         "SCHEDD_ROUND_ATTR_ExecutableSize",
                                         "SCHEDD_ROUND_ATTR_ImageSize",
                                         "SCHEDD_ROUND_ATTR_NumCkpts",
                                         "SCHEDD_ROUND_ATTR_ProportionalSetSizeKb",
                                         "SCHEDD_ROUND_ATTR_ResidentSetSize",
                                         "SHADOW_RUN_UNKNOWN_USER_JOBS",
                                         "SHARED_PORT_MAX_FILE_DESCRIPTORS",
                                         "SLOTS_CONNECTED_TO_CONSOLE",
                                         "SLOTS_CONNECTED_TO_KEYBOARD",
                                         "SOCKET_LISTEN_BACKLOG"};
  const std::set<std::string> expert = {"AUTO_INCLUDE_CREDD_IN_DAEMON_LIST",
                                        "AUTO_INCLUDE_SHARED_PORT_IN_DAEMON_LIST",
                                        "COLLECTOR_USES_SHARED_PORT",
                                        "ZODAVI_ABORT_DUPLICATES",
                                        "ZODAVI_ABORT_ON_SCARY_SUBMIT",
                                        "ZODAVI_ALLOW_EVENTS",
                                        "ZODAVI_MUNGE_NODE_NAMES",
                                        "ZODAVI_TARVOK_RM_EXE",
                                        "ZODAVI_TARVOK_SUBMIT_EXE",
                                        "ZODAVI_WRITE_PARTIAL_RESCUE",
                                        "DISCARD_SESSION_KEYRING_ON_STARTUP",
                                        "HOST_ALIAS",
                                        "KEYRING_SESSION_CREATION_TIMEOUT",
                                        "MEMORY_USAGE_METRIC",
                                        "MEMORY_USAGE_METRIC_VM",
                                        "NEGOTIATOR_READ_CONFIG_BEFORE_CYCLE",
                                        "SCHEDD_ROUND_ATTR_DiskUsage",
                                        "SCHEDD_ROUND_ATTR_ExecutableSize",
                                        "SCHEDD_ROUND_ATTR_ImageSize",
                                        "SCHEDD_ROUND_ATTR_NumCkpts",
                                        "SCHEDD_ROUND_ATTR_ProportionalSetSizeKb",
                                        "SCHEDD_ROUND_ATTR_ResidentSetSize",
                                        "STATISTICS_WINDOW_QUANTUM",
                                        "TCP_KEEPALIVE_INTERVAL",
                                        "USE_KEYRING_SESSIONS"};
  const std::set<std::string> devel = {"COLLECTOR_DEBUG_WAIT",
                                       "HISTORY_HELPER",
                                       "LIBRARIAN",
                                       "MASTER_DEBUG_WAIT",
                                       "NEGOTIATOR_DEBUG_WAIT",
                                       "RECEIVE_MSGS_DURATION",
                                       "SCHED_DEBUG_WAIT",
                                       "SCHEDD",
                                       "SCHEDD_NON_DURABLE_LATE_MATERIALIZE",
                                       "SHADOW_DEBUG_WAIT",
                                       "STARTD",
                                       "STARTER_DEBUG_WAIT",
                                       "SYSTEM_IMMUTABLE_JOB_ATTRS",
                                       "SYSTEM_SECURE_JOB_ATTRS",
                                       "SYSTEM_STARTD_ATTRS",
                                       "SYSTEM_STARTD_JOB_ATTRS",
                                       "SYSTEM_STARTD_LATCH_EXPRS",
                                       "TARVOK_Q_USE_V3_PROTOCOL"};
  const std::set<std::string> never = {"DETECTED_CORES", "DETECTED_CPUS", "DETECTED_PHYSICAL_CPUS"};

  EXPECT_EQ(keys_of_records([](auto def) { return has_flag(def, tp::PARAM_FLAGS_CONST); }),
            constants);
  EXPECT_EQ(keys_of_records([](auto def) { return has_flag(def, tp::PARAM_FLAGS_RESTART); }),
            restart);
  EXPECT_EQ(keys_of_records([](auto def) { return level(def) == tp::PARAM_CUST_EXPERT; }), expert);
  EXPECT_EQ(keys_of_records([](auto def) { return level(def) == tp::PARAM_CUST_DEVEL; }), devel);
  EXPECT_EQ(keys_of_records([](auto def) { return level(def) == tp::PARAM_CUST_NEVER; }), never);

  // NORECONFIG: every ZODAVI_ key with a default except ZODAVI_USE_SHARED_PORT, and MAX_ZODAVI_LOG.
  std::set<std::string> not_reloaded = {"MAX_ZODAVI_LOG"};
  for (const tp::key_value_pair* row : rows_with_records()) {
    std::string key = row->key;
    if (key.starts_with("ZODAVI_") && key != "ZODAVI_USE_SHARED_PORT") not_reloaded.insert(key);
  }
  EXPECT_EQ(keys_of_records([](auto def) { return has_flag(def, tp::PARAM_FLAGS_NORECONFIG); }),
            not_reloaded);
}

TEST(DefaultsTable, TextsAreWellFormedAndTheNamedOnesHoldTheirDocumentedTexts) {
  EXPECT_EQ(keys_of_records([](auto def) { return contains(def->psz, "\\"); }),
            std::set<std::string>{"LOCAL_CONFIG_DIR_EXCLUDE_REGEXP"});
  EXPECT_EQ(keys_of_records([](auto def) { return contains(def->psz, "\n"); }),
            (std::set<std::string>{"CATALOG_SPACE", "SUM_OF_CATALOGS"}));
  EXPECT_EQ(std::string(record_of("CATALOG_SPACE")->psz),
            "    ifthenelse(\n        MappingMethod ?: \"\" != \"Copy\",\n        "
            "$(SUM_OF_CATALOGS),\n        0\n)");
  std::string catalogs = record_of("SUM_OF_CATALOGS")->psz;
  EXPECT_EQ(std::count(catalogs.begin(), catalogs.end(), '\n') + 1, 11)
      << "lines of SUM_OF_CATALOGS";

  for (const tp::key_value_pair* row : rows_with_records()) {
    SCOPED_TRACE(row->key);
    std::string text = row->def->psz;
    EXPECT_LE(text.size(), 280u);
    EXPECT_NE(text, "NULL");
    for (char ch : text)
      EXPECT_TRUE((ch >= ' ' && ch <= '~') || ch == '\n') << static_cast<int>(ch);
    if (text.empty()) {
      EXPECT_TRUE(has_flag(row->def, tp::PARAM_FLAGS_PATH)) << "empty text outside a PATH record";
    }
  }
}

TEST(DefaultsTable, EveryTypedValueFollowsFromItsText) {
  for (const tp::key_value_pair* row : rows_with_records()) {
    SCOPED_TRACE(std::string(row->key) + " = \"" + row->def->psz + "\"");
    const tp::nodef_value* def = row->def;
    if (type_code(def) == tc::PARAM_TYPE_STRING) continue;
    std::optional<double> derived = value_from_text(def);
    ASSERT_TRUE(derived.has_value()) << "the text breaks the rule of its kind";
    EXPECT_EQ(numeric_value(def), *derived);
    if (type_code(def) == tc::PARAM_TYPE_INT) {
      EXPECT_GE(*derived, std::numeric_limits<int>::min());
      EXPECT_LE(*derived, std::numeric_limits<int>::max());
    }
    if (!is_ranged(def)) continue;
    auto [min, max] = bounds(def);
    EXPECT_LE(min, numeric_value(def));
    EXPECT_LE(numeric_value(def), max);
  }
}

// A record with its text, flag word and typed value (NaN: a string record, no value).
struct ExpectedRecord {
  const char* key;
  int flags;
  const char* text;
  double value;
};

const double kNoValue = std::nan("");

void expect_record(const ExpectedRecord& expected) {
  SCOPED_TRACE(expected.key);
  const tp::nodef_value* def = record_of(expected.key);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->flags, expected.flags) << std::hex << def->flags;
  EXPECT_STREQ(def->psz, expected.text);
  if (std::isnan(expected.value)) {
    EXPECT_EQ(type_code(def), tc::PARAM_TYPE_STRING);
  } else {
    EXPECT_EQ(numeric_value(def), expected.value);
  }
}

TEST(DefaultsTable, TellingRowsHoldTheirDocumentedRecords) {
  const ExpectedRecord rows[] = {
      {"LOG", 0x20, "$(LOCAL_DIR)/log", kNoValue},
      {"ActivityTimer", 0x8000, "(time() - EnteredCurrentActivity)", kNoValue},
      {"MINUTE", 0x8000, "60", kNoValue},
      {"ADVERTISE_IPV4_FIRST", 0x1000, "$(PREFER_IPV4)", kNoValue},
      {"SCHEDD_ROUND_ATTR_ImageSize", 0x31000, "25%", kNoValue},
      {"ZODAVI_DEFAULT_NODE_LOG", 0x2020, "@(DAG_DIR)/@(DAG_FILE).nodes.log", kNoValue},
      {"ZODAVI_CONFIG_FILE", 0x2020, "", kNoValue},
      {"HOST_ALIAS", 0x30000, "$(FULL_HOSTNAME)", kNoValue},
      {"SYSTEM_STARTD_LATCH_EXPRS", 0x40000, "NumDynamicSlots", kNoValue},
      {"MOUNT_UNDER_SCRATCH", 0x0, "\"/tmp,/var/tmp\"", kNoValue},
      {"CONSOLE_DEVICES", 0x0, "mouse, console", kNoValue},
      {"STARTER_DEBUG", 0x0, "D_PID ", kNoValue},
      {"DEBUG_TIME_FORMAT", 0x0, "%m/%d/%y %H:%M:%S", kNoValue},
      {"LIBRARIAN_MAX_DATABASE_SIZE", 0x0, "2 * 1024 * 1024 * 1024", kNoValue},
      {"CONTINUE", 0x0, "True", kNoValue},
      {"REMOVE_SIGNIFICANT_ATTRIBUTES_REGEX", 0x0, "^Slot[0-9]*_", kNoValue},
      {"PERIODIC_CHECKPOINT", 0x0,
       "((time() - LastPeriodicCheckpoint)/60.0) > (180.0 + $RANDOM_INTEGER(-30,30,1))", kNoValue},
      {"ABORT_ON_EXCEPTION", 0x2, "false", 0},
      {"ALLOW_ADMIN_COMMANDS", 0x2, "true", 1},
      {"ADSTASH_SCHEDD_HISTORY", 0x2, "False", 0},
      {"ADSTASH_SE_LOG_MAPPINGS", 0x2, "True", 1},
      {"REPLICATION_USE_SHARED_PORT", 0x2, "$(HAD_USE_SHARED_PORT)", 0},
      {"IsMaster", 0x8002, "false", 0},
      {"PREFER_IPV4", 0x1002, "true", 1},
      {"ZODAVI_ABORT_DUPLICATES", 0x32002, "true", 1},
      {"COLLECTOR_DEBUG_WAIT", 0x40002, "false", 0},
      {"ALIVE_INTERVAL", 0x1, "300", 300},
      {"MAX_TRANSFER_INPUT_MB", 0x1, "-1", -1},
      {"MAX_JOBS_SUBMITTED", 0x1, "2147483647", 2147483647},
      {"ZODAVI_DEBUG_CACHE_SIZE", 0x2001, "5*1024*1024", 5242880},
      {"ZODAVI_ALLOW_EVENTS", 0x32001, "114", 114},
      {"NUM_CPUS", 0x1, "$(DETECTED_CPUS_LIMIT)", 0},
      {"UPDATE_SPREAD_TIME", 0x1, "$(UPDATE_COLLECTOR_WITH_TCP:0) ? 0 : 8", 0},
      {"MAX_JOBS_RUNNING", 0x1, "MIN({$(DETECTED_MEMORY), 10000})", 0},
      {"DETECTED_CPUS", 0x50001, "1", 1},
      {"HAVE_EXT_KRB5", 0x8001, "0", 0},
      {"PIPE_BUFFER_MAX", 0x1001, "10240", 10240},
      {"RECEIVE_MSGS_DURATION", 0x40001, "250", 250},
      {"EVENT_LOG_MAX_SIZE", 0x4, "1000000", 1000000},
      {"PREEN_COREFILE_MAX_SIZE", 0x4, "50000000", 50000000},
      {"CCB_POLLING_TIMESLICE", 0x3, "0.05", 0.05},
      {"NICE_USER_PRIO_FACTOR", 0x3, "1e10", 1e10},
      {"DEFAULT_PRIO_FACTOR", 0x3, "1000", 1000.0},
  };
  for (const ExpectedRecord& row : rows) expect_record(row);
  EXPECT_EQ(record_of("ACCOUNTANT_HOST"), nullptr);
  EXPECT_EQ(record_of("ARCH"), nullptr);
  EXPECT_EQ(record_of("XEN_SCRIPT"), nullptr);
}

TEST(DefaultsTable, RangedRecordsHoldTheirBoundsTextsAndValues) {
  struct Ranged {
    ExpectedRecord record;
    double min;
    double max;
  };
  const double kIntMax = 2147483647;
  const double kDoubleMax = std::numeric_limits<double>::max();
  const Ranged ranged[] = {
      {{"CCB_HEARTBEAT_INTERVAL", 0x11, "300", 300}, 0, kIntMax},
      {{"CHIRP_DELAYED_UPDATE_MAX_ATTRS", 0x11, "100", 100}, 0, kIntMax},
      {{"COLLECTOR_MAX_FILE_DESCRIPTORS", 0x1011, "10240", 10240}, 0, kIntMax},
      {{"COLLECTOR_QUERY_MAX_WORKTIME", 0x11, "0", 0}, 0, kIntMax},
      {{"COLLECTOR_QUERY_WORKERS", 0x11, "4", 4}, 0, kIntMax},
      {{"COLLECTOR_QUERY_WORKERS_PENDING", 0x11, "50", 50}, 0, kIntMax},
      {{"COLLECTOR_QUERY_WORKERS_RESERVE_FOR_HIGH_PRIO", 0x11, "1", 1}, 0, kIntMax},
      {{"DEFRAG_DRAINING_MACHINES_PER_HOUR", 0x11, "0", 0}, 0, kIntMax},
      {{"DELEGATE_JOB_GSI_CREDENTIALS_LIFETIME", 0x11, "86400", 86400}, 0, kIntMax},
      {{"HISTORY_HELPER_MAX_CONCURRENCY", 0x11, "50", 50}, 0, kIntMax},
      {{"HISTORY_HELPER_MAX_HISTORY", 0x11, "2000000000", 2000000000}, 0, kIntMax},
      {{"KILLING_TIMEOUT", 0x11, "30", 30}, 0, kIntMax},
      {{"LIBRARIAN_DATABASE_BUSY_TIMEOUT_MS", 0x11, "30000", 30000}, 0, kIntMax},
      {{"LIBRARIAN_GC_BACKOFF_SECONDS", 0x11, "1800", 1800}, 0, kIntMax},
      {{"MAX_ACCEPTS_PER_CYCLE", 0x11, "8", 8}, 0, kIntMax},
      {{"MAX_CONCURRENT_DOWNLOADS", 0x11, "100", 100}, 0, kIntMax},
      {{"MAX_CONCURRENT_UPLOADS", 0x11, "100", 100}, 0, kIntMax},
      {{"MAX_CONCURRENT_UPLOADS_PER_USER", 0x11, "($(MAX_CONCURRENT_UPLOADS:0))/5", 0}, 0, kIntMax},
      {{"MAX_PENDING_STARTD_CONTACTS", 0x11, "0", 0}, 0, kIntMax},
      {{"MAX_PID_COLLISION_RETRY", 0x11, "9", 9}, 0, kIntMax},
      {{"MAX_REAPS_PER_CYCLE", 0x11, "0", 0}, 0, kIntMax},
      {{"MAX_TIME_SKIP", 0x11, "1200", 1200}, 0, kIntMax},
      {{"MAX_TIMER_EVENTS_PER_CYCLE", 0x11, "0", 0}, 0, kIntMax},
      {{"MAX_UDP_MSGS_PER_CYCLE", 0x11, "100", 100}, 0, kIntMax},
      {{"MIN_FLOCK_LEVEL", 0x11, "0", 0}, 0, kIntMax},
      {{"NEGOTIATOR_PREFETCH_REQUESTS_MAX_TIME", 0x11, "60", 60}, 0, kIntMax},
      {{"ROOSTER_INTERVAL", 0x11, "300", 300}, 0, kIntMax},
      {{"ROOSTER_MAX_UNHIBERNATE", 0x11, "0", 0}, 0, kIntMax},
      {{"SCHEDD_MAX_FILE_DESCRIPTORS", 0x1011, "20000", 20000}, 0, kIntMax},
      {{"SEC_C_GAHP_WORKER_THREAD_DEFAULT_SESSION_DURATION", 0x11, "1800", 1800}, 0, kIntMax},
      {{"SEC_SESSION_DURATION_SLOP", 0x11, "20", 20}, 0, kIntMax},
      {{"SHARED_PORT_MAX_FILE_DESCRIPTORS", 0x1011, "20000", 20000}, 0, kIntMax},
      {{"STARTER_FIRST_CHILDALIVE_DELAY", 0x11, "30", 30}, 0, kIntMax},
      {{"SYSTEM_JOB_MACHINE_ATTRS_HISTORY_LENGTH", 0x11, "1", 1}, 0, kIntMax},
      {{"TRANSFER_IO_REPORT_INTERVAL", 0x11, "10", 10}, 0, kIntMax},
      {{"FLOCK_INCREMENT", 0x11, "1", 1}, 1, kIntMax},
      {{"JOB_START_COUNT", 0x11, "1", 1}, 1, kIntMax},
      {{"NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE", 0x11, "200", 200}, 1, kIntMax},
      {{"NEGOTIATOR_SOCKET_CACHE_SIZE", 0x11, "500", 500}, 1, kIntMax},
      {{"NOT_RESPONDING_TIMEOUT", 0x11, "3600", 3600}, 1, kIntMax},
      {{"SHADOW_CHECKPROXY_INTERVAL", 0x11, "600", 600}, 1, kIntMax},
      {{"SOCKET_LISTEN_BACKLOG", 0x1011, "4096", 4096}, 1, kIntMax},
      {{"DEFRAG_MAX_CONCURRENT_DRAINING", 0x11, "-1", -1}, -1, kIntMax},
      {{"DEFRAG_MAX_WHOLE_MACHINES", 0x11, "-1", -1}, -1, kIntMax},
      {{"TCP_KEEPALIVE_INTERVAL", 0x30011, "360", 360}, -1, kIntMax},
      {{"GROUP_QUOTA_MAX_ALLOCATION_ROUNDS", 0x11, "3", 3}, 1, 1000000000},
      {{"STATISTICS_WINDOW_QUANTUM", 0x30011, "240", 240}, 1, 1000000000},
      {{"STATISTICS_WINDOW_SECONDS", 0x11, "1200", 1200}, 1, 1000000000},
      {{"COLLECTOR_SOCKET_BUFSIZE", 0x1011, "10000*1024", 10240000}, 1024, kIntMax},
      {{"COLLECTOR_TCP_SOCKET_BUFSIZE", 0x1011, "128*1024", 131072}, 1024, kIntMax},
      {{"COLLECTOR_PORT", 0x11, "9618", 9618}, 0, 65535},
      {{"NEGOTIATION_CYCLE_STATS_LENGTH", 0x11, "3", 3}, 0, 100},
      {{"DELEGATE_JOB_GSI_CREDENTIALS_REFRESH", 0x13, "0.25", 0.25}, 0, 1},
      {{"LVM_THICK_LV_MARGIN", 0x13, "0.98", 0.98}, 0, 1},
      {{"PERIODIC_EXPR_TIMESLICE", 0x13, "0.01", 0.01}, 0, 1},
      {{"GROUP_QUOTA_ROUND_ROBIN_RATE", 0x13, "1.0e100", 1.0e100}, 1, 1e100},
      {{"PRIORITY_HALFLIFE", 0x13, "86400", 86400.0}, 0.00001, kDoubleMax},
  };
  std::set<std::string> listed;
  for (const Ranged& expected : ranged) {
    expect_record(expected.record);
    listed.insert(expected.record.key);
    const tp::nodef_value* def = record_of(expected.record.key);
    if (def == nullptr || !is_ranged(def)) continue;
    SCOPED_TRACE(expected.record.key);
    EXPECT_EQ(bounds(def), std::make_pair(expected.min, expected.max));
  }
  EXPECT_EQ(listed.size(), 57u);
  EXPECT_EQ(keys_of_records([](auto def) { return is_ranged(def); }), listed);
}

// A per-subsystem or metaknob table with the row count and keys it must hold.
struct ExpectedSideTable {
  const char* name;
  const tp::key_value_pair* table;
  int count;
  int declared_count;             // the table's own _count constant
  std::vector<std::string> keys;  // for metaknob tables: the names that must be among its keys
};

std::set<std::string> keys_of(const tp::key_value_pair* table, int count) {
  std::set<std::string> keys;
  for (int i = 0; i < count; ++i) keys.insert(table[i].key);
  return keys;
}

// Checks the tables that `description` lists: names, order, row counts and keys, and
// every record with check_record(key, record).
template <typename RecordCheck>
void expect_side_tables(const std::vector<ExpectedSideTable>& expected,
                        const tp::ktp_value& description, bool keys_are_complete,
                        RecordCheck check_record) {
  ASSERT_EQ(description.cTables, static_cast<int>(expected.size()));
  for (int i = 0; i < description.cTables; ++i) {
    const ExpectedSideTable& table = expected[i];
    const tp::key_table_pair& listed = description.aTables[i];
    SCOPED_TRACE(table.name);
    EXPECT_STREQ(listed.key, table.name);
    EXPECT_EQ(listed.aTable, table.table);
    EXPECT_EQ(listed.cElms, table.count);
    EXPECT_EQ(table.declared_count, table.count);
    std::set<std::string> wanted(table.keys.begin(), table.keys.end());
    std::set<std::string> actual = keys_of(table.table, table.declared_count);
    if (keys_are_complete) {
      EXPECT_EQ(actual, wanted);
    } else {
      for (const std::string& key : wanted) EXPECT_TRUE(actual.count(key)) << key << " missing";
    }
    for (int row = 0; row < table.declared_count; ++row) {
      SCOPED_TRACE(table.table[row].key);
      ASSERT_NE(table.table[row].def, nullptr);
      check_record(std::string(table.table[row].key), table.table[row].def);
    }
  }
}

const std::vector<std::string> kImageTwo = {"ANNEX_DEFAULT_ODI_IMAGE_ID",
                                            "ANNEX_DEFAULT_ODI_IMAGE_ID_V8_9_4"};
const std::vector<std::string> kImageEu = {"ANNEX_DEFAULT_ODI_IMAGE_ID",
                                           "ANNEX_DEFAULT_ODI_IMAGE_ID_V8_7_8",
                                           "ANNEX_DEFAULT_ODI_IMAGE_ID_V8_9_3"};
const std::vector<std::string> kImageUs = {
    "ANNEX_DEFAULT_ODI_IMAGE_ID", "ANNEX_DEFAULT_ODI_IMAGE_ID_V8_7_8",
    "ANNEX_DEFAULT_ODI_IMAGE_ID_V8_8_4", "ANNEX_DEFAULT_ODI_IMAGE_ID_V8_8_5"};

TEST(SideTables, SubsystemTablesHoldTheirKeysWithTheMainTablesKinds) {
  using namespace tp;
  const std::vector<ExpectedSideTable> expected = {
      {"AP_NORTHEAST_1", AP_NORTHEAST_1$defaults, 2, AP_NORTHEAST_1$defaults_count, kImageTwo},
      {"AP_NORTHEAST_2", AP_NORTHEAST_2$defaults, 2, AP_NORTHEAST_2$defaults_count, kImageTwo},
      {"AP_SOUTH_1", AP_SOUTH_1$defaults, 2, AP_SOUTH_1$defaults_count, kImageTwo},
      {"AP_SOUTHEAST_1", AP_SOUTHEAST_1$defaults, 2, AP_SOUTHEAST_1$defaults_count, kImageTwo},
      {"AP_SOUTHEAST_2", AP_SOUTHEAST_2$defaults, 2, AP_SOUTHEAST_2$defaults_count, kImageTwo},
      {"CA_CENTRAL_1", CA_CENTRAL_1$defaults, 2, CA_CENTRAL_1$defaults_count, kImageTwo},
      {"COLLECTOR", COLLECTOR$defaults, 1, COLLECTOR$defaults_count, {"IsCollector"}},
      {"EU_CENTRAL_1", EU_CENTRAL_1$defaults, 3, EU_CENTRAL_1$defaults_count, kImageEu},
      {"EU_NORTH_1",
       EU_NORTH_1$defaults,
       2,
       EU_NORTH_1$defaults_count,
       {"ANNEX_DEFAULT_ODI_IMAGE_ID", "ANNEX_DEFAULT_ODI_IMAGE_ID_V8_9_3"}},
      {"EU_WEST_1", EU_WEST_1$defaults, 3, EU_WEST_1$defaults_count, kImageEu},
      {"EU_WEST_2", EU_WEST_2$defaults, 3, EU_WEST_2$defaults_count, kImageEu},
      {"EU_WEST_3", EU_WEST_3$defaults, 3, EU_WEST_3$defaults_count, kImageEu},
      {"MASTER",
       MASTER$defaults,
       3,
       MASTER$defaults_count,
       {"ENABLE_CLASSAD_CACHING", "IsMaster", "PID_SNAPSHOT_INTERVAL"}},
      {"NEGOTIATOR", NEGOTIATOR$defaults, 1, NEGOTIATOR$defaults_count, {"IsNegotiator"}},
      {"SA_EAST_1", SA_EAST_1$defaults, 2, SA_EAST_1$defaults_count, kImageTwo},
      {"SCHEDD", SCHEDD$defaults, 1, SCHEDD$defaults_count, {"IsSchedd"}},
      {"SHADOW", SHADOW$defaults, 2, SHADOW$defaults_count, {"ENABLE_CLASSAD_CACHING", "IsShadow"}},
      {"STARTD", STARTD$defaults, 1, STARTD$defaults_count, {"IsStartd"}},
      {"STARTER",
       STARTER$defaults,
       2,
       STARTER$defaults_count,
       {"ENABLE_CLASSAD_CACHING", "IsStarter"}},
      {"SUBMIT", SUBMIT$defaults, 1, SUBMIT$defaults_count, {"IsSubmit"}},
      {"TOOL", TOOL$defaults, 1, TOOL$defaults_count, {"IsTool"}},
      {"US_EAST_1", US_EAST_1$defaults, 4, US_EAST_1$defaults_count, kImageUs},
      {"US_EAST_2", US_EAST_2$defaults, 4, US_EAST_2$defaults_count, kImageUs},
      {"US_WEST_1", US_WEST_1$defaults, 4, US_WEST_1$defaults_count, kImageUs},
      {"US_WEST_2", US_WEST_2$defaults, 4, US_WEST_2$defaults_count, kImageUs},
  };
  EXPECT_EQ(subsystems_count, 25);
  EXPECT_EQ(def_subsystems.aTables, subsystems);
  EXPECT_EQ(def_subsystems.cTables, subsystems_count);
  expect_side_tables(expected, def_subsystems, true,
                     [](const std::string& key, const tp::nodef_value* def) {
                       int wanted = key.starts_with("ANNEX_")        ? tc::PARAM_TYPE_STRING
                                    : key == "PID_SNAPSHOT_INTERVAL" ? tc::PARAM_TYPE_INT
                                                                     : tc::PARAM_TYPE_BOOL;
                       EXPECT_EQ(type_code(def), wanted);
                       EXPECT_FALSE(is_ranged(def));
                       if (wanted != tc::PARAM_TYPE_STRING) {
                         EXPECT_EQ(value_from_text(def), numeric_value(def));
                       }
                     });
}

TEST(SideTables, MetaknobTablesHoldStringRecordsUnderTheirNames) {
  using namespace tp;
  const std::vector<ExpectedSideTable> expected = {
      {"EXPERIMENTAL",
       EXPERIMENTAL$knobs,
       5,
       EXPERIMENTAL$knobs_count,
       {"CollectorNode", "HAD", "HADFixedPort", "HADReplication", "HADSharedPort"}},
      {"FEATURE",
       FEATURE$knobs,
       38,
       FEATURE$knobs_count,
       {"ADSTASH",
        "AssignAccountingGroup",
        "AssignProjectName",
        "ChildCollector",
        "CommonCloudAttributesAWS",
        "CommonCloudAttributesGoogle",
        "ContinuousCronHook",
        "DefaultCheckpointDestination",
        "GANGLIA",
        "GPUs",
        "GPUsMonitor",
        "HPC_ANNEX",
        "JobsHaveInstanceIDs",
        "KRB",
        "LIBRARIAN",
        "METRICD",
        "Monitor",
        "OAUTH",
        "OneShotCronHook",
        "POLICY_EXPR_FRAGMENTS",
        "POLICY_HOURS_TO_START",
        "PartitionableSlot",
        "PelicanCache",
        "PelicanRetryPolicy",
        "PeriodicCronHook",
        "REMOTE_CONFIG",
        "REMOTE_RUNTIME_CONFIG",
        "ScheddCronContinuous",
        "ScheddCronOneShot",
        "ScheddCronPeriodic",
        "ScheddUsermapFile",
        "SetJobAttrFromUsermap",
        "StartdCronContinuous",
        "StartdCronOneShot",
        "StartdCronPeriodic",
        "StaticSlots",
        "TESTINGMODE_POLICY_VALUES"}},
      {"POLICY",
       POLICY$knobs,
       18,
       POLICY$knobs_count,
       {"ALWAYS_RUN_JOBS", "DESKTOP", "DESKTOP_HOURS", "DESKTOP_IDLE", "HOLD_IF_CPUS_EXCEEDED",
        "HOLD_IF_DISK_EXCEEDED", "HOLD_IF_MEMORY_EXCEEDED", "HOLD_IF_RUNTIME_EXCEEDS",
        "LIMIT_JOB_RUNTIMES", "OnlyRegisteredCheckpointDestinations", "PREEMPT_IF",
        "PREEMPT_IF_CPUS_EXCEEDED", "PREEMPT_IF_DISK_EXCEEDED", "PREEMPT_IF_MEMORY_EXCEEDED",
        "PREEMPT_IF_RUNTIME_EXCEEDS", "STARTD_PUBLISH_CpusUsage", "WANT_HOLD_IF"}},
      {"ROLE",
       ROLE$knobs,
       7,
       ROLE$knobs_count,
       {"CentralManager", "Execute", "Personal", "Submit"}},
      {"SECURITY",
       SECURITY$knobs,
       9,
       SECURITY$knobs_count,
       {"FIPS", "HOST_BASED", "STRONG", "USER_BASED", "WITH_AUTHENTICATION", "recommended",
        "recommended_v24_0", "recommended_v9_0"}},
      {"UPGRADE",
       UPGRADE$knobs,
       5,
       UPGRADE$knobs_count,
       {"DISCARD", "DISCARDIF", "DISCARDIFX", "DISCARDX", "DISCARD_VMWARE"}},
  };
  EXPECT_EQ(metaknobsets_count, 6);
  EXPECT_EQ(def_metaknobsets.aTables, metaknobsets);
  EXPECT_EQ(def_metaknobsets.cTables, metaknobsets_count);
  expect_side_tables(expected, def_metaknobsets, false,
                     [](const std::string&, const tp::nodef_value* def) {
                       EXPECT_EQ(def->flags & (tp::PARAM_FLAGS_TYPE_MASK | tp::PARAM_FLAGS_RANGED),
                                 tc::PARAM_TYPE_STRING);
                     });
}

TEST(SideTables, NoRecordIsSharedBetweenRowsOfAnyTable) {
  std::set<const tp::nodef_value*> seen;
  for (const tp::key_value_pair* row : rows_with_records()) seen.insert(row->def);
  auto add_tables = [&](const tp::key_table_pair* tables, int count) {
    for (int t = 0; t < count; ++t) {
      for (int i = 0; i < tables[t].cElms; ++i) {
        SCOPED_TRACE(std::string(tables[t].key) + " " + tables[t].aTable[i].key);
        EXPECT_TRUE(seen.insert(tables[t].aTable[i].def).second);
      }
    }
  };
  add_tables(tp::subsystems, tp::subsystems_count);
  add_tables(tp::metaknobsets, tp::metaknobsets_count);
}

}  // namespace
