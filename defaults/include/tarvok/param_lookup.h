// Finds a configuration key's row in a table of param_info_tables.h by binary search.
#ifndef TARVOK_PARAM_LOOKUP_H
#define TARVOK_PARAM_LOOKUP_H

#include "tarvok/param_info_tables.h"

namespace tarvok_params {

// Orders two keys the way the tables are sorted: byte by byte as unsigned values,
// with 'A'-'Z' taken as 'a'-'z', a key that is a prefix of the other first.
// Returns a negative number, zero or a positive number, as strcmp does.
inline int compare_param_keys(const char* left, const char* right) {
  auto folded = [](char ch) -> int {
    unsigned char byte = static_cast<unsigned char>(ch);
    return (byte >= 'A' && byte <= 'Z') ? byte - 'A' + 'a' : byte;
  };
  for (;; ++left, ++right) {
    int difference = folded(*left) - folded(*right);
    if (difference != 0 || *left == '\0') return difference;
  }
}

// The row of `table` (`count` rows in the order above, as PARAM_DEFAULTS_SORTED
// promises for `defaults`) whose key equals `key` under compare_param_keys, so
// letter case does not matter; nullptr when there is none.
inline const key_value_pair* find_param_row(const key_value_pair* table, int count,
                                            const char* key) {
  int low = 0;       // rows before low sort before key
  int high = count;  // rows from high on sort after it
  while (low < high) {
    int middle = low + (high - low) / 2;
    int order = compare_param_keys(table[middle].key, key);
    if (order == 0) return &table[middle];
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return nullptr;
}

}  // namespace tarvok_params

#endif  // TARVOK_PARAM_LOOKUP_H
