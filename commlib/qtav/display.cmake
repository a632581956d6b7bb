# Information, settings and the display terminal of Qtavlink: part of the
# qTAV engine, since the instance's state holds them beside the balance
# operations.
target_sources(qtav_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_editor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bitmap.cpp)

# Fendrel.dll: draws a UTF-16 text into a 1-bit BMP file; staged beside the
# libraries, from where they load it.
add_library(fendrel_standin MODULE ${CMAKE_CURRENT_LIST_DIR}/fendrel/fendrel_standin.cpp)
set_target_properties(fendrel_standin PROPERTIES
  PREFIX "" OUTPUT_NAME Fendrel SUFFIX ".dll"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${PELDA_STAGE_BIN})
