// Running out of memory in our C++ command-line programs: "PROGRAM: out of
// memory" on standard error and the program's failure status (1 unless it
// names another), never an abort through std::terminate. Header-only, like
// standard_streams.h.
//
// Use: name the program (program_name.h) and call guard_out_of_memory first
// thing in main, and give main a function-try-block whose handler returns
// out_of_memory_exit_status():
//
//   int main(int argc, char** argv) try {
//     name_program_if_unnamed("prog");  // program_name.h
//     guard_out_of_memory();
//     ...
//   } catch (const std::bad_alloc&) {
//     return out_of_memory_exit_status();
//   }
//
// The handler is the usual way out: the program's exit handlers run as on
// any other failure. The guard covers what no handler can catch.
#ifndef PROGRAM_SUPPORT_OUT_OF_MEMORY_H
#define PROGRAM_SUPPORT_OUT_OF_MEMORY_H

#include <cxxabi.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <typeinfo>

#include "program_name.h"

namespace out_of_memory_detail {

inline std::terminate_handler runtime_handler = nullptr;  // the handler before ours
inline int exit_status = 1;                               // the program's failure status

inline void report() { fprintf(stderr, "%s: out of memory\n", program_name()); }

// Whether std::terminate was called for want of memory: for a std::bad_alloc
// that could not be caught (one thrown where no exception may pass, such as
// a destructor), or with no exception at all right after a failed
// allocation, which is how the C++ runtime ends a program when memory is too
// short even for the exception object of a failed allocation. The type is
// read without rethrowing, which would need memory again.
inline bool terminated_for_want_of_memory() {
  int error = errno;
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return error == ENOMEM;
  return *type == typeid(std::bad_alloc) || *type == typeid(std::bad_array_new_length);
}

// Ends the process at once for want of memory: locks may be held and the
// heap is exhausted, so no exit handler may run. Anything else goes on to
// the runtime's handler, which reports and aborts.
[[noreturn]] inline void terminate() {
  if (terminated_for_want_of_memory()) {
    report();
    _exit(exit_status);
  }
  if (runtime_handler != nullptr) runtime_handler();
  abort();
}

}  // namespace out_of_memory_detail

// Call first thing in main, once the program is named: the message names it
// by program_name(). `status` is what the program exits with for want of
// memory.
inline void guard_out_of_memory(int status = 1) {
  namespace detail = out_of_memory_detail;
  detail::exit_status = status;
  std::terminate_handler previous = std::set_terminate(detail::terminate);
  if (previous != detail::terminate) detail::runtime_handler = previous;
}

// For main's handler of std::bad_alloc: says so and returns the status that
// guard_out_of_memory was given.
inline int out_of_memory_exit_status() {
  out_of_memory_detail::report();
  return out_of_memory_detail::exit_status;
}

#endif
