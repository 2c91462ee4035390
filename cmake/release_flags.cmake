# Compiler and linker flags of every build but the sanitizer and fuzz ones
# (whose instrumentation they would get in the way of): the programs are
# hardened as Debian hardens its own, and two builds of one source at
# different paths give the same bytes.

# Position-independent executables, so that the programs load at a random
# address; the static libraries are position-independent code, so that they
# can be linked into those (and into shared libraries).
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# A canary in every function with a local array or whose locals' addresses
# are taken; and, where the compiler optimises (which the checks need), the
# checked variants of memcpy, read and the like wherever the size of the
# destination is known. -U first: some compilers define the level already.
set(optimised_build_types RELEASE RELWITHDEBINFO MINSIZEREL)
string(JOIN "," optimised_configurations ${optimised_build_types})
add_compile_options(-fstack-protector-strong
  "$<$<CONFIG:${optimised_configurations}>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")

# Why this build's programs are less hardened than Debian hardens its own,
# if they are: cpack then makes no packages of it (cmake/packaging.cmake).
# Without optimisation the C library uses none of its checked variants. With
# a compiler other than g++ it uses fewer: clang++ 14 with Debian 12's C
# library, in C++, checks no printf or fprintf, nor a read into a buffer of
# known size.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(NOT build_type IN_LIST optimised_build_types)
  set(CPACK_TARVOK_NOT_HARDENED
    "a ${CMAKE_BUILD_TYPE} build is not optimised, so its programs call none of the C library's checked functions")
elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CPACK_TARVOK_NOT_HARDENED
    "built with ${CMAKE_CXX_COMPILER_ID}, the programs call fewer of the C library's checked functions than with g++")
endif()

# The relocations are resolved at start-up and then made read-only.
add_link_options(LINKER:-z,relro LINKER:-z,now)

# The paths of the source and build folders are written as "." in the debug
# information (and so leave the build ID, which the linker computes over it,
# alone) and in __FILE__. A debugger started in the source folder finds the
# sources there.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

# Static libraries with zero time stamps, owners and modes for their members
# (ar's D modifier).
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
