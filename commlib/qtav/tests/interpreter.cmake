# Qtavlink's command interpreter: in-process tests against the simulated
# balance, and end-to-end tests through the staged Qtavlink.dll.
pelda_test(NAME qtav_interpreter_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interpreter_test.cpp
  LIBS qtav_engine balance_sim)

pelda_test(NAME qtav_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp
  LIBS balance_sim platform
  DEPENDS qtavlink)
