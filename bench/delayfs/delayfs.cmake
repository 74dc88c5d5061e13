# The delayfs target: the network-like FUSE layer of bench/compare and of the FUSE
# tests, built into build/<preset>/bench when libfuse3 is found with pkg-config.
# Included by bench/ and by tests/fuse/, whichever comes first; without libfuse3
# there is no delayfs target and both leave out what needs it.
include_guard(GLOBAL)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3>=3.12)
endif()
if(NOT FUSE3_FOUND)
  message(STATUS "libfuse3 not found (pkg-config fuse3, package libfuse3-dev): "
                 "the FUSE layer bench/delayfs and its tests are left out")
  return()
endif()
message(STATUS "libfuse3 ${FUSE3_VERSION} found: building bench/delayfs")

add_executable(delayfs ${CMAKE_CURRENT_LIST_DIR}/delayfs.cpp)
swarm_target_defaults(delayfs)
target_link_libraries(delayfs PRIVATE PkgConfig::FUSE3)
set_target_properties(delayfs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
