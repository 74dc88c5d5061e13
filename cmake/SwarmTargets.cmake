# One place for what every target of the project shares: language level, warnings,
# position-independent code and hidden visibility (exports are marked with SWARM_EXPORT).

function(swarm_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(SWARM_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
endfunction()

# swarm_add_library(<name> SOURCES <src...> [OBJECTS <object-lib...>] [LIBS <lib...>])
# Builds lib<name>.so into build/<preset>/lib with the given object libraries compiled in.
function(swarm_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;OBJECTS;LIBS" ${ARGN})
  set(_objs)
  foreach(o IN LISTS ARG_OBJECTS)
    list(APPEND _objs $<TARGET_OBJECTS:${o}>)
  endforeach()
  add_library(${name} SHARED ${ARG_SOURCES} ${_objs})
  swarm_target_defaults(${name})
  target_link_libraries(${name} PUBLIC Threads::Threads ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES
    VERSION ${SWARM_LIBRARY_VERSION}
    SOVERSION ${SWARM_SOVERSION})
endfunction()

# swarm_test_defaults(<target>): swarm_target_defaults for code that only tests build.
# GCC 12 at -O2 and above warns of an overlapping memcpy inside std::string's
# operator+ ("lit" + std::to_string(n)), which cannot happen (GCC bug 105329); the
# tests build such strings everywhere. Product code keeps the warning.
function(swarm_test_defaults target)
  swarm_target_defaults(${target})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# swarm_add_test(<name> SOURCES <src...> [LIBS <lib...>] [PREFIXED])
# A GoogleTest executable registered with CTest, linked with the shared test support
# (tests/support). PREFIXED names its CTest cases "<name>.<case>", for a program that
# runs the same cases as another one against a different build.
function(swarm_add_test name)
  cmake_parse_arguments(ARG "PREFIXED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  swarm_test_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} swarm_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(_prefix)
  if(ARG_PREFIXED)
    set(_prefix TEST_PREFIX "${name}.")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${_prefix} PROPERTIES TIMEOUT 300)
endfunction()

# swarm_add_pinned_tests(<name> SOURCES <src...> LIBS <lib...>
#                        PINNED <pinned name> PIN <object lib> [PIN_SOURCES <src...>])
# The same test cases built once and run against two choices of vector loop. Code with
# vector loops defines its choice of loop weakly beside them (the widest the CPU runs);
# <object lib> defines the choice again, pinned to a narrower loop. <name> links the
# cases with <LIBS>; <pinned name> links them with <object lib> beside <LIBS>, so the
# pinned choice wins and the narrower loop is tested on every machine too, and adds
# <PIN_SOURCES> (cases that only it runs: that the pin took). Its CTest cases are
# named "<pinned name>.<case>".
function(swarm_add_pinned_tests name)
  cmake_parse_arguments(ARG "" "PINNED;PIN" "SOURCES;LIBS;PIN_SOURCES" ${ARGN})
  add_library(${name}_cases OBJECT ${ARG_SOURCES})
  swarm_test_defaults(${name}_cases)
  target_link_libraries(${name}_cases PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  swarm_add_test(${name} SOURCES $<TARGET_OBJECTS:${name}_cases> LIBS ${ARG_LIBS})
  swarm_add_test(${ARG_PINNED} SOURCES ${ARG_PIN_SOURCES} $<TARGET_OBJECTS:${name}_cases>
                 LIBS ${ARG_LIBS} ${ARG_PIN} PREFIXED)
endfunction()
