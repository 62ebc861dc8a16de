# Installation: the shared library, the public headers, a CMake package and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS VTKeyMgmt EXPORT VTKeyMgmtTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VTKeyMgmt)

# Public headers: the two chief headers, the services' and the file layer's.
install(FILES
    KeyManagement/KeyManager.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VTKeyMgmt/KeyManagement)
install(FILES
    services/VExport.h services/VBase.h services/VDataType.h services/VSynch.h
    services/VRegistry.h services/VEncryptor.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VTKeyMgmt/services)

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

configure_file(cmake/VTKeyMgmt.pc.in ${PROJECT_BINARY_DIR}/VTKeyMgmt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/VTKeyMgmt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
