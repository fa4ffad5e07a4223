# Debian packages through CPack (cpack -G DEB in the build folder): quill-console with the
# programs, libraries, manual pages and documentation, and quill-console-dev with what host
# programs build against. Library dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quill-console)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QUILL Console developers <maintainers@quill-console.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "decoders for weak-signal amateur-radio beacons")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "ondad decodes OPERA, quilld QUILL and lirad PI4 beacons in SSB audio recordings or I/Q
captures; qlgen writes test recordings with known contents. Host programs link the
decoders as shared libraries.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Headers, pkg-config files and CMake package of the QUILL Console host libraries.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME quill-console)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The waterfall labels need a font; any will do.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME quill-console-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "quill-console (= ${PROJECT_VERSION}), libfftw3-dev")
include(CPack)
