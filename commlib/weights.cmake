# The weight and status records, the status copy, the unit table and the
# weight-reply text, shared by both scale libraries (target commlib_weights).
add_library(commlib_weights STATIC
  ${CMAKE_CURRENT_LIST_DIR}/weight_record.cpp)
target_include_directories(commlib_weights PUBLIC ${PROJECT_SOURCE_DIR})

pelda_test(NAME commlib_weights_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/weight_record_test.cpp
  LIBS commlib_weights)
