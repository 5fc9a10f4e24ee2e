# Helpers that keep the per-folder CMake files to one line each. Sources are found by glob, so adding a
# file to a folder needs no list edit.

# quillet_library(<name> [PUBLIC <targets...>] [PRIVATE <targets...>])
#   Builds src/<folder>/*.cpp of the calling directory into the static library quillet_<name>. PUBLIC
#   names what its headers expose (other Quillet libraries, Qt, QCoro); PRIVATE what only its .cpp
#   files use, above all the native libraries a platform backend wraps, so that nothing linking the
#   library sees them.
function(quillet_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quillet_library(${name}): use PUBLIC and PRIVATE, not ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(quillet_${name} STATIC ${sources})
  target_include_directories(quillet_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quillet_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# quillet_test(<name> [GUI] [LIBS <targets...>] [LOCK <resource>] [TIMEOUT <seconds>])
#   One GoogleTest binary from the *.cpp of the calling directory; its cases are registered with CTest
#   one by one and labelled <name>. Its main() creates a QCoreApplication, or a QApplication with GUI.
#   LOCK names a shared resource (the session's "display" or "audio") so that CTest never runs two tests
#   that use the same one at once.
#
#   The cases are listed when CTest runs (PRE_TEST), not at build time: the build may run without a
#   display, and a GUI test binary cannot start without one. Property values are single words because
#   gtest_discover_tests splits its PROPERTIES list at every semicolon.
function(quillet_test name)
  cmake_parse_arguments(ARG "GUI" "TIMEOUT;LOCK" "LIBS;LABELS;LOCKS" ${ARGN})
  if(ARG_LABELS)
    message(FATAL_ERROR "quillet_test(${name}): LABELS is not supported; tests are labelled by folder")
  endif()
  if(ARG_LOCKS)
    list(LENGTH ARG_LOCKS lock_count)
    if(lock_count GREATER 1)
      message(FATAL_ERROR "quillet_test(${name}): one LOCK per test binary")
    endif()
    set(ARG_LOCK ${ARG_LOCKS})
  endif()
  set(lock_property)
  if(ARG_LOCK)
    set(lock_property RESOURCE_LOCK ${ARG_LOCK})
  endif()
  if(ARG_GUI)
    set(test_main quillet_testmain_gui)
  else()
    set(test_main quillet_testmain)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} ${test_main} quillet_testsupport GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT ${ARG_TIMEOUT} ${lock_property})
endfunction()

# quillet_benchmark(<name> [LIBS <targets...>])
function(quillet_benchmark name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# Adds every direct subdirectory of the calling directory that has a CMakeLists.txt.
function(quillet_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
