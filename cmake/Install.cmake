include(CMakePackageConfigHelpers)

install(TARGETS zrccc EXPORT zrcccTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/api/zrccc/zrccc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zrccc)
install(EXPORT zrcccTargets NAMESPACE zrccc:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zrccc)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zrcccConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zrcccConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zrccc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zrcccConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zrcccConfig.cmake ${PROJECT_BINARY_DIR}/zrcccConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zrccc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zrccc.pc.in ${PROJECT_BINARY_DIR}/zrccc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zrccc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
