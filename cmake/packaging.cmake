# Installing and packaging the two tools.
#
#   cmake --install <build> [--prefix /usr]   puts mirasol and quellet in bin/
#   cpack -G DEB   (or scripts/package)       builds velmorax-voice-tools_<version>_<arch>.deb
#
# The package's Depends line is derived from the binaries themselves
# (dpkg-shlibdeps, from dpkg-dev, with the `file` utility), so it names exactly
# the run-time libraries that the installed tools link: libpq5, libssl3,
# zlib1g, libfmt9, libstdc++6, libc6 and so on.

#
# Besides the tools the package holds what Debian's policy asks of it (and
# lintian checks): the manual pages (docs/man, scdoc sources, gzip -9n), the
# changelog of the native package (debian/changelog, whose version must be
# the project's, see tests/package) as changelog.gz, the machine-readable
# copyright file, and the probe's systemd units with their settings file
# (packaging/), installed but not enabled. /etc/default/velmorax-voice-tools
# is a conffile: an operator's edits survive an upgrade.

include(GNUInstallDirs)

install(TARGETS mirasol quellet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The .comment section (the compilers' version strings) is of no use in an
# installed binary: removed after the install's strip.
find_program(VELMORAX_OBJCOPY NAMES objcopy REQUIRED)
foreach(tool IN ITEMS mirasol quellet)
  install(CODE "execute_process(COMMAND \"${VELMORAX_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${tool}\" COMMAND_ERROR_IS_FATAL ANY)")
endforeach()

# Files compressed as Debian wants them: gzip -9n (no name, no time stamp).
find_program(VELMORAX_GZIP NAMES gzip REQUIRED)
find_program(VELMORAX_SCDOC NAMES scdoc REQUIRED)
set(doc_out ${PROJECT_BINARY_DIR}/doc)
set(doc_files)
foreach(page IN ITEMS mirasol.1 quellet.1 velmorax-voice-tools.7)
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
  add_custom_command(OUTPUT ${doc_out}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${doc_out}
    COMMAND sh -c "\"$0\" <\"$1\" | \"$2\" -9n >\"$3\"" ${VELMORAX_SCDOC} ${src} ${VELMORAX_GZIP} ${doc_out}/${page}.gz
    DEPENDS ${src}
    COMMENT "Manual page ${page}"
    VERBATIM)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${doc_out}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND doc_files ${doc_out}/${page}.gz)
endforeach()
add_custom_command(OUTPUT ${doc_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${doc_out}
  COMMAND sh -c "\"$0\" -9n <\"$1\" >\"$2\"" ${VELMORAX_GZIP} ${PROJECT_SOURCE_DIR}/debian/changelog ${doc_out}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog
  COMMENT "changelog.gz"
  VERBATIM)
list(APPEND doc_files ${doc_out}/changelog.gz)
add_custom_target(velmorax_docs ALL DEPENDS ${doc_files})

set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/velmorax-voice-tools)
install(FILES ${doc_out}/changelog.gz ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${docdir})

# The probe's units (below the prefix: /usr/lib/systemd/system) and its
# settings file, always /etc/default (under DESTDIR when one is given).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/quellet-probe.service
              ${PROJECT_SOURCE_DIR}/packaging/systemd/quellet-probe.timer
        DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/default/velmorax-voice-tools DESTINATION /etc/default)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velmorax-voice-tools")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "velmorax")
set(CPACK_PACKAGE_CONTACT "velmorax gateway team <ops@velmorax.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "operator tools for the voice feature of the velmorax gateway")
# The long description, wrapped as Debian control files expect.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "mirasol seals the speech-service credentials and stores them as the"
  "gateway setting voice_config in the gateway's PostgreSQL database,"
  "bringing the gateway schema up to date on the way."
  "quellet checks the speech service end to end: it synthesises a sentence,"
  "saves the audio as a WAV file, streams it back to recognition and prints"
  "the transcript.")
# Packaged tools are installed system-wide, under /usr/bin.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# The settings file in /etc is the operator's: a conffile.
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/default/velmorax-voice-tools\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The source archive (target package_source) leaves out build trees and git.
set(CPACK_SOURCE_GENERATOR "TXZ")
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/")

include(CPack)
