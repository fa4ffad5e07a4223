# Install layout (GNU folders): the programs, the host libraries with their headers,
# pkg-config files and CMake package, the manual pages and the documentation. Component
# "runtime" holds what users run, "dev" what host programs build against.

set(QL_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/quill-console)
set(QL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuillConsole)
set(QL_PROGRAMS ondad quilld lirad qlgen qlmon qlfall)
# Public headers, kept in their source folders under QL_HEADER_DIR: their own includes name
# those folders, so a host compiles with the one -I of the pkg-config files.
set(QL_PUBLIC_HEADERS core/wavread.h pipeline/qlproto.h pipeline/qlpipe.h pipeline/qldec.h
    pi4/pi4pipe.h)

# A host library: versioned file with a SONAME, the WAV reader exported beside the decoder
# (the example host reads its recording with it), and its pkg-config file.
function(ql_host_library target module description)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                                 $<INSTALL_INTERFACE:${QL_HEADER_DIR}>)
  target_link_options(${target} PRIVATE -Wl,--undefined=wav_read -Wl,--undefined=wav_free)
  install(TARGETS ${target} EXPORT QuillConsoleTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)

  # The prefix is written at install time, so that --prefix and the package see their own.
  set(QL_PC_NAME ${module})
  set(QL_PC_DESCRIPTION ${description})
  set(QL_PC_LIB ${target})
  set(QL_PC_PREFIX "@QL_PC_PREFIX@")
  set(pc_in ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc.in)
  set(pc ${PROJECT_BINARY_DIR}/pkgconfig/${module}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qlhost.pc.in ${pc_in} @ONLY)
  install(CODE "set(QL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
                configure_file(\"${pc_in}\" \"${pc}\" @ONLY)"
          COMPONENT dev)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# Manual pages, compressed as the distribution ships them.
function(ql_install_man_pages)
  set(pages)
  foreach(prog ${QL_PROGRAMS})
    set(src ${PROJECT_SOURCE_DIR}/docs/man/${prog}.1)
    set(gz ${PROJECT_BINARY_DIR}/man/${prog}.1.gz)
    add_custom_command(OUTPUT ${gz}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND sh -c "gzip -9nc '${src}' > '${gz}'"
                       DEPENDS ${src} VERBATIM)
    list(APPEND pages ${gz})
  endforeach()
  add_custom_target(ql_man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endfunction()

function(ql_install_shared_files)
  install(TARGETS ${QL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

  ql_host_library(qldec_opera qldec-opera
                  "QUILL Console decoder handle: OPERA, with the known-callsign deep search")
  ql_host_library(qldec_quill qldec-quill "QUILL Console decoder handle: QUILL-S and QUILL-L")
  ql_host_library(qlpi4 qlpi4 "QUILL Console PI4 block decoder")
  foreach(header ${QL_PUBLIC_HEADERS})
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${QL_HEADER_DIR}/${folder} COMPONENT dev)
  endforeach()

  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillConsoleConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(EXPORT QuillConsoleTargets NAMESPACE QuillConsole:: DESTINATION ${QL_CMAKE_DIR}
          COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/QuillConsoleConfig.cmake
                ${PROJECT_BINARY_DIR}/QuillConsoleConfigVersion.cmake
          DESTINATION ${QL_CMAKE_DIR} COMPONENT dev)

  ql_install_man_pages()
  install(FILES README.md docs/benchmarks.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT runtime)
endfunction()
