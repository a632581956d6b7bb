# Qtavlink's command interpreter: the engine entries and the command handlers.
target_sources(qtav_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/interpreter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands_first.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands_raw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands_second.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands_balance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands_third.cpp)
