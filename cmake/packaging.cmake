# Installing and packaging the two tools.
#
#   cmake --install <build> [--prefix /usr]   puts mirasol and quellet in bin/
#   cpack -G DEB   (or scripts/package)       builds velmorax-voice-tools_<version>_<arch>.deb
#
# The package's Depends line is derived from the binaries themselves
# (dpkg-shlibdeps, from dpkg-dev, with the `file` utility), so it names exactly
# the run-time libraries that the installed tools link: libpq5, libssl3,
# zlib1g, libfmt9, libstdc++6, libc6 and so on.

include(GNUInstallDirs)

install(TARGETS mirasol quellet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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

# The source archive (target package_source) leaves out build trees and git.
set(CPACK_SOURCE_GENERATOR "TXZ")
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/")

include(CPack)
