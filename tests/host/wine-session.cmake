# Read by CTest before it runs any test: opens the Wine sessions that the tests
# share, so that no test is the one to start one (see wine-session). A run
# without them would not be the run that the tests expect, so it stops here.
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/wine-session
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_VARIABLE session_error TIMEOUT 90
  RESULT_VARIABLE session_result)
if(NOT session_result EQUAL 0)
  message(FATAL_ERROR "The Wine sessions of the tests could not be opened (${session_result}): ${session_error}")
endif()
