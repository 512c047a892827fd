cmake_minimum_required(VERSION 3.20)
# Embeds once.cl and checks that a quoted include is pasted once and an
# angle-bracket include is left for the target compiler.
execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${FIXTURES}/once.cl -DSYMBOL=kOnce
                        -DOUTPUT=${WORK}/once.cpp -DTEXT=${WORK}/once.txt -P ${SCRIPT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embedding once.cl failed")
endif()
file(READ ${WORK}/once.txt text)
string(REGEX MATCHALL "int partOnce" copies "${text}")
list(LENGTH copies n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "part.h pasted ${n} times")
endif()
if(NOT text MATCHES "\n#include <metal_stdlib>\n" OR text MATCHES "#[ \t]*include[ \t]*\"")
  message(FATAL_ERROR "includes not handled as expected:\n${text}")
endif()
file(READ ${WORK}/once.cpp cpp)
if(NOT cpp MATCHES "extern const char kOnce\\[\\] =")
  message(FATAL_ERROR "no definition of kOnce:\n${cpp}")
endif()
message(STATUS "once.cl embedded as expected")
