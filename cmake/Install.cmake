# Install rules: the programs, the five shared libraries, the relocatable object
# Conveyor.o, the public headers under include/SwarmSearch, the man pages, the bash
# completion of search, the copyright file, a CMake package (find_package(SwarmSearch)
# with SwarmSearch:: imported targets), one pkg-config file per library, and a Debian
# package through CPack (`cpack -G DEB` in the build directory).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SWARM_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# Where the CMake package files go, below the install prefix.
set(SWARM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SwarmSearch)
# Public headers include each other as "<folder>/<Name>.h" from this folder.
set(SWARM_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/SwarmSearch)

set(SWARM_LIBRARIES sifter conveyor seeker seekerswarm searchindex)
set(SWARM_HEADER_ONLY interfaces blockingqueue utility)

# --- Programs: find the installed libraries beside them, wherever the prefix is. ---
file(RELATIVE_PATH _swarm_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(search swarmdemo PROPERTIES INSTALL_RPATH "$ORIGIN/${_swarm_bin_to_lib}")
install(TARGETS search swarmdemo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# --- Libraries and header-only targets, exported for find_package. ---
# The shared libraries install as lib<name>.so.<version> with the SONAME link and the
# development link. INCLUDES DESTINATION gives every exported target, the header-only
# ones included, the installed include folder.
install(TARGETS ${SWARM_LIBRARIES} ${SWARM_HEADER_ONLY}
  EXPORT SwarmSearchTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${SWARM_INCLUDE_DIR})

# --- The Conveyor as one relocatable object, beside the libraries: a program links it
# with libsifter instead of linking libconveyor. Installed as a file, so that the
# package's stripping (which is for the targets above) leaves its symbols alone. ---
install(FILES ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/Conveyor.o DESTINATION ${CMAKE_INSTALL_LIBDIR})

# --- Public headers, as include/SwarmSearch/<folder>/<Name>.h. ---
foreach(_dir interfaces blockingqueue)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${_dir}/
    DESTINATION ${SWARM_INCLUDE_DIR}/${_dir}
    FILES_MATCHING PATTERN "*.h")
endforeach()
foreach(_header
    filesystem/FileSystem.h
    filesystem/Path.h
    filesystem/File.h
    filesystem/DirectoryStream.h
    filesystem/Error.h
    filesystem/OpenedFile.h
    filesystem/Lease.h
    filesystem/LatencyProbe.h
    filesystem/UniqueFd.h
    textsearch/TextScanner.h
    textsearch/RangeSplit.h
    textsearch/BlockSearch.h
    textsearch/MultiSearch.h
    sifter/Sifter.h
    sifter/ReadAhead.h
    conveyor/Conveyor.h
    seeker/Seeker.h
    seekerswarm/SeekerSwarm.h
    index/Index.h
    utility/Utility.h
    utility/LockSoon.h)
  get_filename_component(_folder ${_header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${_header} DESTINATION ${SWARM_INCLUDE_DIR}/${_folder})
endforeach()

# --- CMake package. ---
install(EXPORT SwarmSearchTargets
  NAMESPACE SwarmSearch::
  FILE SwarmSearchTargets.cmake
  DESTINATION ${SWARM_CMAKE_DIR})
configure_package_config_file(
  ${SWARM_PACKAGING_DIR}/SwarmSearchConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/SwarmSearchConfig.cmake
  INSTALL_DESTINATION ${SWARM_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/SwarmSearchConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/SwarmSearchConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/SwarmSearchConfigVersion.cmake
  DESTINATION ${SWARM_CMAKE_DIR})

# --- pkg-config: swarmsearch.pc (headers only) and swarmsearch-<library>.pc. ---
# The files locate the prefix from their own place (${pcfiledir}), so the same file
# serves a `cmake --install --prefix` tree and the Debian package alike.
file(RELATIVE_PATH _swarm_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" _swarm_pc_to_prefix "${_swarm_pc_to_prefix}")
set(SWARM_PC_PREFIX "\${pcfiledir}/${_swarm_pc_to_prefix}")
set(SWARM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(SWARM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")

set(SWARM_PC_NAME swarmsearch)
set(SWARM_PC_DESCRIPTION "SwarmSearch headers: interfaces, blocking queue, console helpers")
set(SWARM_PC_LIBS "")
configure_file(${SWARM_PACKAGING_DIR}/swarmsearch.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/swarmsearch.pc @ONLY)
set(_swarm_pc_files ${CMAKE_CURRENT_BINARY_DIR}/packaging/swarmsearch.pc)

set(_swarm_desc_sifter "SwarmSearch directory walker (Sifter, FileVectorRepo)")
set(_swarm_desc_conveyor "SwarmSearch background file finder with a blocking queue (Conveyor)")
set(_swarm_desc_seeker "SwarmSearch single-thread text searcher (Seeker)")
set(_swarm_desc_seekerswarm
  "SwarmSearch thread pool of text searchers (SeekerSwarm, FileResultRepo)")
set(_swarm_desc_searchindex "SwarmSearch index of searched trees (swarmindex::Index), kept in SQLite")
foreach(_lib IN LISTS SWARM_LIBRARIES)
  set(SWARM_PC_NAME swarmsearch-${_lib})
  set(SWARM_PC_DESCRIPTION "${_swarm_desc_${_lib}}")
  set(SWARM_PC_LIBS "-l${_lib}")
  configure_file(${SWARM_PACKAGING_DIR}/swarmsearch.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/swarmsearch-${_lib}.pc @ONLY)
  list(APPEND _swarm_pc_files ${CMAKE_CURRENT_BINARY_DIR}/packaging/swarmsearch-${_lib}.pc)
endforeach()
install(FILES ${_swarm_pc_files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- Man pages, compressed the way Debian ships them when gzip is at hand. ---
find_program(SWARM_GZIP gzip)
set(_swarm_man_pages)
foreach(_page search swarmdemo)
  set(_man_src ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${_page}.1)
  configure_file(${SWARM_PACKAGING_DIR}/man/${_page}.1.in ${_man_src} @ONLY)
  if(SWARM_GZIP)
    add_custom_command(
      OUTPUT ${_man_src}.gz
      COMMAND ${SWARM_GZIP} -9 -n -c ${_man_src} > ${_man_src}.gz
      DEPENDS ${_man_src}
      COMMENT "Compressing man page ${_page}(1)")
    list(APPEND _swarm_man_pages ${_man_src}.gz)
  else()
    list(APPEND _swarm_man_pages ${_man_src})
  endif()
endforeach()
add_custom_target(swarm_man_pages ALL DEPENDS ${_swarm_man_pages})
install(FILES ${_swarm_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# --- Bash completion for search, where bash-completion looks for it on demand. ---
install(FILES ${SWARM_PACKAGING_DIR}/bash-completion/search
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# --- Copyright, in Debian's machine-readable format, where Debian keeps a package's. ---
install(FILES ${SWARM_PACKAGING_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/swarmsearch)

# --- Debian package. ---
set(CPACK_PACKAGE_NAME swarmsearch)
set(CPACK_PACKAGE_VENDOR "SwarmSearch developers")
set(CPACK_PACKAGE_CONTACT "SwarmSearch developers <swarmsearch@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "parallel file-content search: programs and libraries")
# The long description, one line of the control file per list element.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}"
  "A background task walks a directory tree and queues every file whose name"
  "matches a wildcard pattern, while a pool of threads searches the queued files"
  "for a text, several texts or regular expressions (through Vectorscan, which"
  "needs a processor with SSE4.2). This package holds the search and swarmdemo programs, the shared"
  "libraries libsifter, libconveyor, libseeker, libseekerswarm and libsearchindex,"
  "the Conveyor as the relocatable object Conveyor.o, their headers,"
  "a CMake package (find_package(SwarmSearch)) and pkg-config files.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # swarmsearch_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies (libc6, libstdc++6, libgcc-s1) come from dpkg-shlibdeps; the
# project's own libraries are resolved inside the package. Vectorscan's run time, the
# engine of several texts and of expressions, is named too, however it is linked.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libvectorscan5")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
# A shlibs file and the ldconfig trigger for the shared libraries.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
