# Debian packages, one per install component: `cpack -G DEB` in a build tree. Configure that
# tree with -DCMAKE_INSTALL_PREFIX=/usr so the library folder is Debian's multiarch one.
set(CPACK_PACKAGE_NAME zrccc)
set(CPACK_PACKAGE_VENDOR "zrccc developers")
set(CPACK_PACKAGE_CONTACT "zrccc developers <zrccc@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
if(TARGET zrccc_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies on the C and C++ runtimes come from dpkg-shlibdeps; the runtime package
# describes its own library (shlibs) so the packages built on it depend on it by version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/runtime/usr/${CMAKE_INSTALL_LIBDIR}")
set(runtime_libraries_depends "")
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  # Packages for the target's architecture, not the build machine's.
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  # dpkg-shlibdeps would take the target's runtimes for Debian's cross packages of them
  # (libgcc-s1-<arch>-cross), which no target system has: the dependencies on the C and C++
  # runtimes are named here, at the versions the build was linked against.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  execute_process(COMMAND dpkg-query -W -f=\${Version} libc6-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross
                  OUTPUT_VARIABLE glibc_version ERROR_QUIET)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" glibc_version "${glibc_version}")
  string(REGEX MATCH "^[0-9]+" gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
  set(runtime_libraries_depends "libc6 (>= ${glibc_version}), libgcc-s1, libstdc++6 (>= ${gcc_major})")
endif()

set(runtime_package libzrccc${PROJECT_VERSION_MAJOR})
set(exact "(= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_package})
# The dynamic linker's cache is rebuilt when the library is installed or removed.
file(WRITE ${PROJECT_BINARY_DIR}/deb-runtime/triggers "activate-noawait ldconfig\n")
if(runtime_libraries_depends)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${runtime_libraries_depends}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb-runtime/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzrccc-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${runtime_package} ${exact}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zrccc-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${runtime_package} ${exact}")
if(runtime_libraries_depends)
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", ${runtime_libraries_depends}")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zrccc)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Pure Python over the library's C interface: any Python 3 from 3.9 on.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${runtime_package} ${exact}, python3 (>= 3.9)")

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "zrccc shared library")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "zrccc headers (C++ and C), CMake package and pkg-config file")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "the zrccc command and its converter simulator")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python 3 module for zrccc")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
include(CPack)
