# Installation layout and the Debian package built by `cpack` from a configured build tree:
# Ordelt-Tool-<os>-<arch>.deb, the installer name the tool's update looks for in its releases.
# Nothing here runs during the normal build; scripts/package builds the release package.

include(GNUInstallDirs)

# cpack and `ninja install` take the program as built instead of building the whole tree, tests
# included, first: scripts/package builds before it packs, and the package test packs a tree
# whose program the test command has built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS ordelt-tool RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES resources/ordelt-tool.desktop DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
foreach(size IN ITEMS 256 128 64 48 32 16)
  install(FILES "resources/icons/ordelt-tool-${size}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
          RENAME ordelt-tool.png)
endforeach()
# The esptool a release carries is GPL-2.0-or-later: its licence travels with it.
if(ORDELT_ESPTOOL_LICENSE)
  install(FILES "${ORDELT_ESPTOOL_LICENSE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/ordelt-tool"
          RENAME esptool-LICENSE)
endif()

# The names the update uses for the platform: Go-style architecture names.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
if(processor MATCHES "^(x86_64|amd64)$")
  set(ORDELT_PACKAGE_ARCH amd64)
elseif(processor MATCHES "^(aarch64|arm64)$")
  set(ORDELT_PACKAGE_ARCH arm64)
elseif(processor MATCHES "^i[3-6]86$")
  set(ORDELT_PACKAGE_ARCH 386)
else()
  set(ORDELT_PACKAGE_ARCH "${processor}")
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}" ORDELT_PACKAGE_OS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ordelt-tool)
set(CPACK_PACKAGE_VENDOR "Ordelt")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Service utility for the Ordelt CAN-bus device")
set(CPACK_PACKAGE_DESCRIPTION
    "Finds the device's USB-serial port, runs a safe diagnosis, erases flash, installs verified \
firmware and packs the records of a run for the developer.")
set(CPACK_PACKAGE_FILE_NAME "Ordelt-Tool-${ORDELT_PACKAGE_OS}-${ORDELT_PACKAGE_ARCH}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ordelt Tool developers <tool@ordelt.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${ORDELT_PACKAGE_ARCH}")
# Runtime libraries (curl, OpenSSL, RE2, ...) become the package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The installed program is stripped of its symbols and debug information, whatever build type
# the tree has (scripts/package makes the release package from a Release tree).
set(CPACK_STRIP_FILES ON)
# Only the program: test and library components of other projects stay out.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
