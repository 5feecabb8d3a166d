# The Debian package of the whole product: `cpack -G DEB` in a build tree writes
# kelbo_<version>_amd64.deb (tests/package builds and checks one in the default run). It holds
# what `cmake --install` puts under /usr: the daemon and its unit, the launcher with its
# libraries and assets under lib/kelbo, the `kelbo` command, the desktop entry and the icon.
# The connection kit is the build's own (the KELBO_* kit settings), so a package is exactly as
# usable as the build it is made from.
if(NOT KELBO_BUILD_UI)
  return()
endif()

set(_pkg "${PROJECT_SOURCE_DIR}/packaging/debian")
set(KELBO_PACKAGE_VERSION "${KELBO_APP_VERSION}")
set(KELBO_PACKAGE_MAINTAINER "Kelbo <${KELBO_SUPPORT_MAIL}>")
string(TIMESTAMP KELBO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The documents every Debian package carries: its copyright and, compressed, its changelog.
configure_file("${_pkg}/changelog.in" "${PROJECT_BINARY_DIR}/packaging/changelog" @ONLY)
install(FILES "${_pkg}/copyright" DESTINATION share/doc/kelbo)
install(CODE "
  execute_process(COMMAND gzip -9nc \"${PROJECT_BINARY_DIR}/packaging/changelog\"
    OUTPUT_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc/kelbo/changelog.gz\"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"gzip of the changelog failed: \${_rc}\")
  endif()
")

# The extended description, one list item per line, "." for a blank line (dpkg's own form).
set(_about
  "Kelbo connects this computer to the Kelbo VPN. kelbosvc, a system service,"
  "owns the tunnel (WireGuard, with a TLS fallback), its routes, DNS and the"
  "kill switch. The kelbo application is the window a person uses.")
# Whether the daemon can reach a service at all is decided by the kit this build was made with;
# a package without one must say so where a person looks before installing.
if(NOT KELBO_KIT_COMPLETE)
  list(APPEND _about
    "."
    "This package was built with the placeholder connection kit: its daemon"
    "reaches no VPN service and refuses to start. Build it again with the"
    "connection kit's settings for a working package.")
endif()
list(JOIN _about "\n" _about)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "desktop VPN client with its tunnel daemon\n${_about}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelbo)
set(CPACK_PACKAGE_VERSION "${KELBO_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR Kelbo)
set(CPACK_PACKAGE_CONTACT "${KELBO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
# Installed with DESTDIR into the staging tree, so that what the install writes for its prefix
# (the unit's ExecStart, the desktop entry's Exec) names /usr, not the staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries themselves; the private libraries under
# lib/kelbo/lib are part of the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${KELBO_BUNDLE_DIR}/lib")
# What no binary links but the product runs or reads: the maintainer scripts' unit helpers, the
# tools the daemon runs (ip, nft, sysctl), the flags the app loads by path.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "init-system-helpers (>= 1.54~), iproute2, nftables, procps, iso-flags-svg")
# Fonts with the scripts of every display language, and the link opener.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-core, fonts-noto-cjk, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_pkg}/postinst;${_pkg}/prerm;${_pkg}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
