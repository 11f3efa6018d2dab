# `cpack` in a build folder: a .deb of the Linux build (a 32-bit program, so
# an i386 package), a .zip of the Windows one. Both hold what cmake/install.cmake
# installs.
set(CPACK_PACKAGE_NAME varnel-burn)
set(CPACK_PACKAGE_VENDOR Varnel)
set(CPACK_PACKAGE_CONTACT "Varnel maintainers <varnel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "burn firmware images onto SD cards with the Varnel plug-in")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The build keeps its debug information; the package does not.
set(CPACK_STRIP_FILES TRUE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME varnel-burn-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "varnel-burn writes a firmware archive (tar, perhaps gzip, xz or zstd) onto\n"
      "card image files and block devices through the plug-in Varnel.fex, checks\n"
      "a burn before it writes, reads a burned card back, packs firmware archives\n"
      "and runs a burn station over several card readers.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  # The libraries varnel-burn and Varnel.fex link (objdump -p: NEEDED), by
  # the packages that hold them, with the versions dpkg-shlibdeps names for
  # Debian 12's. In an i386 package these are the i386 packages (libc6:i386
  # and so on). tests/install/deb_test.sh checks the list against the built
  # program.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libgcc-s1 (>= 4.2), libstdc++6 (>= 12), libsqlite3-0 (>= 3.5.9), liblzma5 (>= 5.1.1alpha+20120614), libzstd1 (>= 1.5.2), libdeflate0 (>= 1.0), zlib1g (>= 1:1.1.4)")
endif()
include(CPack)
