# The framework both scale libraries share: session and exports, parameter
# string and "SRVCOM.INI", Fendrel, command language, protocol log, qTAV
# number formats.
set(COMMLIB_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(commlib_framework STATIC
  ${COMMLIB_DIR}/context.cpp
  ${COMMLIB_DIR}/fendrel.cpp
  ${COMMLIB_DIR}/fields.cpp
  ${COMMLIB_DIR}/ini.cpp
  ${COMMLIB_DIR}/kept_reply.cpp
  ${COMMLIB_DIR}/modus.cpp
  ${COMMLIB_DIR}/number_format.cpp
  ${COMMLIB_DIR}/protocol_log.cpp
  ${COMMLIB_DIR}/reply.cpp
  ${COMMLIB_DIR}/session.cpp)
set_target_properties(commlib_framework PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(commlib_framework PUBLIC platform)

# The stand-in engine behind the libraries whose real engine is not built yet.
add_library(commlib_test_engine STATIC ${COMMLIB_DIR}/testengine/test_engine.cpp)
set_target_properties(commlib_test_engine PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(commlib_test_engine PUBLIC commlib_framework)

# A scale library: the seven exports (commlib/exports.cpp) on the library's
# own definition and engine (the sources given). A version script keeps
# every other symbol local, so only the seven plain names are exported.
#   commlib_scale_library(target OutputName sources... LIBS libs...)
function(commlib_scale_library target output_name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  pelda_scale_library(${target} ${output_name} ${COMMLIB_DIR}/exports.cpp ${L_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${L_LIBS} commlib_framework)
  target_link_options(${target} PRIVATE -Wl,--version-script=${COMMLIB_DIR}/exports.map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${COMMLIB_DIR}/exports.map)
endfunction()

add_subdirectory(${COMMLIB_DIR}/tools ${CMAKE_CURRENT_BINARY_DIR}/tools)
