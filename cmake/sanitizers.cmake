# The sanitizer builds. TARVOK_SANITIZER_FLAGS holds the flags of the one
# chosen, and nothing in other builds: every target is compiled and linked
# with them, and so is the out-of-tree host that the packaging tests build
# against the installed libraries. The fuzz build takes AddressSanitizer and
# UndefinedBehaviorSanitizer too.
option(TARVOK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TARVOK_TSAN "Build with ThreadSanitizer" OFF)
if(TARVOK_TSAN AND (TARVOK_SANITIZE OR TARVOK_FUZZ))
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: turn one off")
endif()

set(TARVOK_SANITIZER_FLAGS "")
if(TARVOK_SANITIZE OR TARVOK_FUZZ)
  # UndefinedBehaviorSanitizer's reports end the program as AddressSanitizer's
  # do, so that no test passes over one.
  set(TARVOK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(TARVOK_TSAN)
  set(TARVOK_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
add_compile_options(${TARVOK_SANITIZER_FLAGS})
add_link_options(${TARVOK_SANITIZER_FLAGS})
