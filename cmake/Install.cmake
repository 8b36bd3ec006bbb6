# Installation, split into the components the Debian packages are made of: `runtime` (the
# shared library), `development` (header, linker name, CMake package, pkg-config file) and
# `tools` (the command and its man page, installed from tools/zrccc).
include(CMakePackageConfigHelpers)

install(TARGETS zrccc EXPORT zrcccTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zrccc/zrccc.h ${PROJECT_SOURCE_DIR}/include/zrccc/zrccc_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zrccc
  COMPONENT development)
if(WIN32)
  # The C interface's names, from which Microsoft's tools make an import library of the DLL.
  install(FILES ${ZRCCC_WINDOWS_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME zrccc.def
    COMPONENT development)
endif()
install(EXPORT zrcccTargets NAMESPACE zrccc:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zrccc
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zrcccConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zrcccConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zrccc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zrcccConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zrcccConfig.cmake ${PROJECT_BINARY_DIR}/zrcccConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zrccc COMPONENT development)

# pkg-config: the prefix is the one given at install time (`cmake --install --prefix`, or
# /usr when CPack stages a package), so the file names the real folders for any prefix and
# any library folder, multiarch included. A prefix computed from the file's own place would
# yield paths such as /usr/lib/x86_64-linux-gnu/pkgconfig/../../../include, which pkg-config
# does not recognise as the system folder and so passes as -I, breaking #include_next.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(ZRCCC_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(ZRCCC_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(ZRCCC_PC_PREFIX "@prefix@")  # left for the install step to fill
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zrccc.pc.in ${PROJECT_BINARY_DIR}/zrccc.pc.in @ONLY)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/zrccc.pc.in\" \"${PROJECT_BINARY_DIR}/pc-install/zrccc.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/pc-install/zrccc.pc\"
       DESTINATION \"${pc_destination}\")
" COMPONENT development)
