# Clock and timers, serial-port library, serial line and TCP client.
add_library(commlib_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/timers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link.cpp)
set_target_properties(commlib_transport PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(commlib_transport PUBLIC platform)
