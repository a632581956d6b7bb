# Helpers shared by every folder's CMakeLists.txt.

# An optimised build stages what an installation ships: `target`'s file in
# the stage loses its debug information after each link, which stays in
# <build>/debug/<file name>.debug; the staged file names that file
# (.gnu_debuglink), and a debugger beside which it lies reads it. A Debug
# build stages its files as they are built.
function(pelda_stage_without_debug_info target)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  set(debug_file ${CMAKE_BINARY_DIR}/debug/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debug
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${debug_file} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# A scale library deliverable: a MODULE without SONAME, named "<name>.dll",
# staged in bin/, exporting only what is marked visible.
function(pelda_scale_library target output_name)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${output_name} SUFFIX ".dll"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PELDA_STAGE_BIN})
  pelda_stage_without_debug_info(${target})
endfunction()

# A program deliverable: "<name>.exe" staged in bin/.
function(pelda_program target output_name)
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name} SUFFIX ".exe"
    RUNTIME_OUTPUT_DIRECTORY ${PELDA_STAGE_BIN})
  pelda_stage_without_debug_info(${target})
endfunction()

# Copies a data file into the staged installation (relative folder below stage/).
function(pelda_stage_file src dest_dir)
  get_filename_component(name ${src} NAME)
  configure_file(${src} ${PELDA_STAGE_DIR}/${dest_dir}/${name} COPYONLY)
endfunction()

# A GoogleTest executable. Each test runs in its own process with a private
# PELDA_MACHINE_DIR (see testsupport/test_main.cpp), so tests run in parallel.
#   pelda_test(NAME SOURCES a.cpp b.cpp LIBS x y [DEPENDS targets...] [LABELS label] [XVFB])
# XVFB: the program opens windows. Each of its tests runs on a display of its
# own (testsupport/xvfb-test.sh), so tests that type keys or stack windows cannot disturb each
# other; the tests carry the label "xvfb" (ctest -L xvfb runs just them), and
# leaks inside the desktop libraries are not reported.
function(pelda_test)
  if(NOT PELDA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "XVFB" "NAME" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pelda_test_main GTest::gtest GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE
    PELDA_STAGE_BIN="${PELDA_STAGE_BIN}" PELDA_STAGE_DIR="${PELDA_STAGE_DIR}"
    PELDA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  set(labels ${T_LABELS})
  set(properties TIMEOUT 300)
  if(T_XVFB)
    find_program(XVFB Xvfb REQUIRED)
    set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/testsupport/xvfb-test.sh)
    list(APPEND labels xvfb)
    list(APPEND properties
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testsupport/lsan-gui.supp")
  endif()
  if(labels)
    # One LABELS value: the list joined with ';' inside a single argument.
    string(REPLACE ";" "\\;" labels "${labels}")
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# The version record every deliverable carries: pelda_version_record(target deliverable).
include(${CMAKE_CURRENT_LIST_DIR}/VersionRecord.cmake)
