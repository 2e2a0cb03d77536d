# Installation (cmake --install) and the Debian package (cpack, or
# scripts/run package): both programs, their manual pages, the README and a
# systemd unit for ostreld.
include(GNUInstallDirs)

foreach(app ostreld ostrel)
  if(TARGET ${app})
    install(TARGETS ${app} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/${app}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian 12 has merged /usr: units under /usr/lib/systemd/system are found.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ostreld.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VENDOR "ostrel")
set(CPACK_PACKAGE_CONTACT "ostrel maintainers <ostrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "ostreld serves the data model of an SCL file as an IEC 61850 IED over MMS
(IEC 61850-8-1), with simulated values, reports, controls, datasets,
setting groups and files. ostrel explores devices interactively in a
terminal and offers one-shot commands with JSON output for scripts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (fmt, OpenSSL, pugixml, the C++
# runtime) become the package's dependencies through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
