// Walks a directory tree to measure it.
#include "directory.h"
