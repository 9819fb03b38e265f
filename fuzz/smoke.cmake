# One fuzz target's smoke run: every seed, then SECONDS of fuzzing, on a fresh copy of the seeds
# so that the committed corpus never changes. Inputs: FUZZER, SEEDS, DICTIONARY (may be empty),
# WORK (a directory of the build tree, emptied first), SECONDS.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/findings")
file(GLOB seeds "${SEEDS}/*")
if(NOT seeds)
  message(FATAL_ERROR "no seeds in ${SEEDS}")
endif()
file(COPY ${seeds} DESTINATION "${WORK}/corpus")

set(options -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=1024
            -artifact_prefix=${WORK}/findings/ -print_final_stats=1)
if(DICTIONARY)
  list(APPEND options -dict=${DICTIONARY})
endif()
execute_process(COMMAND "${FUZZER}" ${options} "${WORK}/corpus" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${status}); the input is in ${WORK}/findings")
endif()
