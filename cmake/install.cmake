# What `cmake --install` puts where, the manual pages, and the Debian package
# (`cpack -G DEB`, configured here).
include(GNUInstallDirs)

install(TARGETS tkw tkw-modem tkw-campaign tkw-firmware RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/orv.cfg DESTINATION ${CMAKE_INSTALL_DATADIR}/tkw)
# TKW.EXE comes from the DOS toolchain (cmake/dos-exe.cmake); where that build
# has not made it, the rest installs without it.
install(FILES ${CMAKE_BINARY_DIR}/dos/TKW.EXE DESTINATION ${CMAKE_INSTALL_DATADIR}/tkw
        OPTIONAL)
# One completion script for every program; bash-completion loads it by the
# name of the command being completed.
foreach(program tkw tkw-modem tkw-campaign tkw-trace tkw-fleet tkw-firmware tkw-records)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/completion/tkw.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The changelog compressed as Debian keeps it (gzip -n: no name or time in
# it, so the package is the same from one build to the next).
find_program(TKW_GZIP gzip)
if(TKW_GZIP)
  set(changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND sh -c "\"$0\" -9n < \"$1\" > \"$2\"" ${TKW_GZIP} ${CMAKE_SOURCE_DIR}/doc/debian/changelog ${changelog}
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/debian/changelog
    COMMENT "Changelog"
    VERBATIM)
  add_custom_target(tkw_changelog ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The manual pages are written in scdoc's markup (doc/man/) and compressed
# as Debian keeps them.
find_program(TKW_SCDOC scdoc)
set(TKW_MAN_PAGES tkw.1 tkw-modem.1 tkw-campaign.1 tkw-trace.1 tkw-fleet.1 tkw-firmware.1
  tkw-records.1)
if(TKW_SCDOC AND TKW_GZIP)
  set(man_outputs)
  foreach(page ${TKW_MAN_PAGES})
    set(source ${CMAKE_SOURCE_DIR}/doc/man/${page}.scd)
    set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" < \"$1\" | \"$2\" -9n > \"$3\""
              ${TKW_SCDOC} ${source} ${TKW_GZIP} ${output}
      DEPENDS ${source}
      COMMENT "Manual page ${page}"
      VERBATIM)
    list(APPEND man_outputs ${output})
  endforeach()
  add_custom_target(tkw_man ALL DEPENDS ${man_outputs})
  install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "scdoc not found: no manual pages (tools/setup.sh installs it)")
endif()

set(CPACK_PACKAGE_NAME tkw)
set(CPACK_PACKAGE_VENDOR "TKW developers")
set(CPACK_PACKAGE_CONTACT "TKW developers <tkw@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reflash a modem over a serial line, from an emulated PC")
# Debian's description lines stay under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
  "tkw checks the firmware image it carries, wakes the modem's loader with a
byte-exact handshake, streams a loader and the modem code under XON/XOFF flow
control, reads the modem's verdicts and feeds the modem the commands of a local
orv.cfg. It is a DOS program at heart and runs here on a small emulated PC of
its own, against a serial device of the host or a simulated modem.
The package holds seven programs: tkw, the downloader; tkw-modem, the simulated
modem on a pseudo-terminal or a serial device; tkw-campaign, seeded downloads
on a noisy line; tkw-trace, the summary and timeline of a line trace;
tkw-fleet, many modems flashed at once; tkw-firmware, which packs a maker's
firmware release for tkw --firmware; and tkw-records, the record of every
modem flashed, in SQLite or PostgreSQL.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: worked out by dpkg-shlibdeps (dpkg-dev) from the programs' libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside those: the Python programs (tkw-fleet, tkw-trace, tkw-records).
# tkw-trace summarises without matplotlib and needs it only for its
# pictures; the records need psycopg only for a PostgreSQL database (SQLite
# is in Python itself), and wait in their spool without it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib, python3-psycopg")
include(CPack)

# Builds the package, looks into it, and runs the programs unpacked from it.
find_program(TKW_DPKG_DEB dpkg-deb)
if(TKW_DPKG_DEB)
  add_test(NAME DebianPackage
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/check_package.sh
            ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(DebianPackage PROPERTIES TIMEOUT 300)
endif()
