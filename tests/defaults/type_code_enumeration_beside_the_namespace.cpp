// A program may declare the record type codes as its own enumeration
// param_info_t_type_e, as defaults_dump does, and still bring the whole of
// tarvok_params into scope. This file is the test: it compiles only while
// the header's names leave the enumerators unambiguous.
#include <type_traits>

// Declared as such a program may write it; the values are the header's.
enum param_info_t_type_e : unsigned int {
  PARAM_TYPE_STRING,
  PARAM_TYPE_INT,
  PARAM_TYPE_BOOL,
  PARAM_TYPE_DOUBLE,
  PARAM_TYPE_LONG,
  PARAM_TYPE_KVP_TABLE = 14,
  PARAM_TYPE_KTP_TABLE
};

#define PARAM_DECLARE_TABLES
#include "tarvok/param_info_tables.h"

using namespace tarvok_params;

static_assert(std::is_same_v<decltype(PARAM_TYPE_INT), param_info_t_type_e>,
              "an unqualified type code names the program's enumerator");

namespace {

// Reads a row's kind through the enumeration, as such a program would.
[[maybe_unused]] bool is_ranged_int(const key_value_pair& row) {
  return row.def != nullptr && (row.def->flags & PARAM_FLAGS_TYPE_MASK) == PARAM_TYPE_INT &&
         (row.def->flags & PARAM_FLAGS_RANGED) != 0;
}

}  // namespace
