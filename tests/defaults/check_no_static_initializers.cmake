# Fails when an object file holds a dynamic-initialisation function, i.e. when
# building some namespace-scope object would run code at start-up.
# Usage: cmake -DNM=<nm> -DOBJECTS=<a.o;b.o> -P check_no_static_initializers.cmake
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${object} failed with ${status}")
  endif()
  # GCC names the initialiser of a translation unit _GLOBAL__sub_I_<name> (the
  # sanitizers' own constructors are _sub_I_00099_<n> and do not count).
  string(REGEX MATCHALL "_GLOBAL__sub_I_[^\n]*" initialisers "${symbols}")
  if(initialisers)
    message(FATAL_ERROR "${object} runs code at start-up: ${initialisers}")
  endif()
  message(STATUS "${object}: no static initialiser")
endforeach()
