// Walks a directory tree to measure it.
#ifndef TARVOK_UTILS_DIRECTORY_H
#define TARVOK_UTILS_DIRECTORY_H

#include <cstdint>

#include "tarvok_priv.h"

// The library's file-size type, in bytes.
using filesize_t = std::int64_t;

#endif
