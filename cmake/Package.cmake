# What hosts beyond C++ and the Debian package add to the installation: the
# Python module (pure Python over the C interface), the manual page of
# keymgmt (troff made from docs/keymgmt.md at build time), and the CPack
# settings of the package that scripts/package.sh builds.
include(GNUInstallDirs)

# Python: the system's interpreter first (Debian installs its modules for it).
find_program(VTKM_PYTHON3 NAMES python3 HINTS /usr/bin)
set(VTKM_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Where (relative to the prefix) the Python module vtkeymgmt is installed")
install(FILES python/vtkeymgmt/__init__.py python/vtkeymgmt/py.typed
  DESTINATION ${VTKM_PYTHON_INSTALL_DIR}/vtkeymgmt)

if(TARGET keymgmt AND VTKM_PYTHON3)
  set(manpage ${PROJECT_BINARY_DIR}/man/keymgmt.1)
  add_custom_command(OUTPUT ${manpage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${VTKM_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/md2man.py
      ${PROJECT_SOURCE_DIR}/docs/keymgmt.md ${manpage} ${PROJECT_VERSION}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/keymgmt.md ${PROJECT_SOURCE_DIR}/scripts/md2man.py
    COMMENT "Manual page keymgmt(1)")
  add_custom_target(keymgmt_manpage ALL DEPENDS ${manpage})
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vtkeymgmt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VTKeyMgmt")
set(CPACK_PACKAGE_CONTACT "VTKeyMgmt maintainers <vtkeymgmt@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AES-256 key store library, keymgmt tool and Python module")
set(CPACK_PACKAGE_DESCRIPTION
  "libVTKeyMgmt keeps AES-256 keys, identified by GUID, in one encrypted key-store file and encrypts strings, streams and files with them. The package holds the shared library with its C++ and C headers, CMake and pkg-config files, the keymgmt command-line tool with its manual page, and the Python module vtkeymgmt.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Written by hand rather than by dpkg-shlibdeps, which would need the whole
# dpkg-dev tool chain at build time: the crypto library (libcrypto 3.0.7 or
# later, or libgcrypt 1.10 in a VTKM_CRYPTO=gcrypt build), the C and C++
# runtimes of Debian 12. Python is needed only by the module.
if(VTKM_CRYPTO STREQUAL "gcrypt")
  set(vtkm_crypto_package "libgcrypt20 (>= 1.10)")
else()
  set(vtkm_crypto_package "libssl3 (>= 3.0.7)")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), ${vtkm_crypto_package}")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
include(CPack)
