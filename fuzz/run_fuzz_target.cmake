# Runs one fuzz target for SECONDS on a fresh copy of its seed corpus.
#   cmake -D FUZZER=... -D SEEDS=... -D WORK_DIR=... -D SECONDS=... -P run_fuzz_target.cmake
# Fails when the target finds a fault (its input is left in WORK_DIR as
# crash-*, leak-* or timeout-*) or cannot run.
foreach(var FUZZER SEEDS WORK_DIR SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzz_target.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${SEEDS}/ DESTINATION ${WORK_DIR}/corpus)

execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -print_final_stats=1
          -artifact_prefix=${WORK_DIR}/ ${WORK_DIR}/corpus
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (status ${status}); the input is in ${WORK_DIR}")
endif()
