# Helpers shared by every folder's build file.

# Every unit that includes stdsoap2.h must see gSOAP's own defines
# (WITH_OPENSSL, WITH_DOM, ...): they change the layout of struct soap.
function(vesk_use_gsoap target)
  target_link_libraries(${target} PUBLIC PkgConfig::GSOAP)
endfunction()

# vesk_test(NAME SOURCES... [LIBS libs...] [LABELS labels...] [CORE_ONLY])
# One GoogleTest program per group of related cases; "concurrency" in LABELS
# also builds it in the ThreadSanitizer configuration.  A program that links
# a library of the gateway gets every layer registered with the core before
# its first test, as in drosk, unless CORE_ONLY says it runs the core alone.
find_package(GTest REQUIRED)
include(GoogleTest)
add_custom_target(concurrency_tests)
function(vesk_test name)
  cmake_parse_arguments(T "CORE_ONLY" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vesk_testsupport GTest::gtest_main GTest::gmock)
  if(NOT T_CORE_ONLY AND "${T_LIBS}" MATCHES "(^|;)drosk_")
    target_link_libraries(${name} PRIVATE vesk_gateway_layers)
  endif()
  set(_props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  # The name generators give each case its name; the printed parameter
  # values would replace it with a dump of the case's bytes.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${_props})
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# Adds every listed sub-folder that has a build file, so that each folder's
# owner can add it without touching the file of its parent.
macro(vesk_add_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()
