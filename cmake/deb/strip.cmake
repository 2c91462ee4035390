# Run by CPack on the files it has installed to package, before it packages
# them (CPACK_PRE_BUILD_SCRIPTS): strips them as Debian strips its packages.
# Programs lose their symbol tables and debug information, static libraries
# their debug information only (a program links with their symbols), and
# both the .comment and .note sections that say which compiler made them.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46")
    set(options --remove-section=.comment --remove-section=.note)
  elseif(magic STREQUAL "213c617263683e0a")
    # "!<arch>\n"; and the archive's members keep zero time stamps and owners.
    set(options --strip-debug --remove-section=.comment --remove-section=.note
        --enable-deterministic-archives)
  else()
    continue()
  endif()
  execute_process(COMMAND "${CPACK_TARVOK_STRIP}" ${options} "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
