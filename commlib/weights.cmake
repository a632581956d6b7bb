# The weight and status records, the status copy, the unit table and the
# weight-reply text, shared by both scale libraries (target commlib_weights).
add_library(commlib_weights STATIC
  ${CMAKE_CURRENT_LIST_DIR}/weight_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weight_reply.cpp)
set_target_properties(commlib_weights PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(commlib_weights PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(commlib_weights PUBLIC commlib_framework)

pelda_test(NAME commlib_weights_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/weight_record_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/weight_reply_test.cpp
  LIBS commlib_weights)
