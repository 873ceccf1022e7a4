# Runs TOOL (the tool, after the cross build's emulator if any) with ARGS ("|"-separated) and fails unless it exits with CODE; its output is passed
# on for the test's regular expression.
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${TOOL} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL CODE)
  message(FATAL_ERROR "exit code ${rc}, expected ${CODE}")
endif()
