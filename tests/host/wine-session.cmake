# Read by CTest before it runs any test: opens the Wine session that the tests
# share, so that no test is the one to start it (see wine-session).
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/wine-session
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null TIMEOUT 90)
