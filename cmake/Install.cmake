# Installation: the shared library, the public headers, the keymgmt tool, a
# CMake package (find_package(VTKeyMgmt), target VTKeyMgmt::VTKeyMgmt) and a
# pkg-config file (VTKeyMgmt). tests/install builds a host against the result.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS VTKeyMgmt EXPORT VTKeyMgmtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VTKeyMgmt)

if(TARGET keymgmt)
  install(TARGETS keymgmt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Public headers, at the same relative paths as in the source tree, so that a
# host writes #include "KeyManagement/KeyManager.h" either way. Each includes
# only headers of this list.
install(FILES
    KeyManagement/KeyManager.h
    KeyManagement/EncryptorWrapper.h
    KeyManagement/vtkeymgmt.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VTKeyMgmt/KeyManagement)
install(FILES
    FileSystem/File.h
    FileSystem/FileSystemUtils.h
    FileSystem/LowLevelFile.h
    FileSystem/Path.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VTKeyMgmt/FileSystem)
install(FILES
    services/VExport.h services/VBase.h services/VDataType.h services/VSynch.h
    services/VRegistry.h services/VEncryptor.h services/VSerialization.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VTKeyMgmt/services)

# The crypto library that the shared library links (VTKM_CRYPTO); libgcrypt
# has no CMake package to look for.
if(VTKM_CRYPTO STREQUAL "gcrypt")
  set(VTKM_CRYPTO_PC_REQUIRES "libgcrypt >= 1.10")
  set(VTKM_CRYPTO_FIND_DEPENDENCY "")
else()
  set(VTKM_CRYPTO_PC_REQUIRES "libcrypto >= 3.0.7")
  set(VTKM_CRYPTO_FIND_DEPENDENCY "find_dependency(OpenSSL 3.0.7 COMPONENTS Crypto)")
endif()

install(EXPORT VTKeyMgmtTargets NAMESPACE VTKeyMgmt::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VTKeyMgmt)
configure_package_config_file(cmake/VTKeyMgmtConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VTKeyMgmtConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VTKeyMgmt)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VTKeyMgmtConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/VTKeyMgmtConfig.cmake
    ${PROJECT_BINARY_DIR}/VTKeyMgmtConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VTKeyMgmt)

# The prefix is substituted at install time, so that the file is right for
# `cmake --install --prefix DIR` as well as for the configured prefix: the
# first pass fills everything else and keeps @VTKM_PC_PREFIX@ for the second.
set(VTKM_PC_PREFIX "@VTKM_PC_PREFIX@")
configure_file(cmake/VTKeyMgmt.pc.in ${PROJECT_BINARY_DIR}/VTKeyMgmt.pc.in @ONLY)
install(CODE "
  set(VTKM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/VTKeyMgmt.pc.in\" \"${PROJECT_BINARY_DIR}/VTKeyMgmt.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/VTKeyMgmt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
