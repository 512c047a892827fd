# Remakes the wordmark tables from the font and compares them with the
# committed ones, byte for byte.
execute_process(COMMAND ${TOOL} ${FONT} ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_wordmark failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "${EXPECTED} is not what make_wordmark makes from ${FONT}")
endif()
