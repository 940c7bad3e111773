# What `cmake --install` puts under the prefix, for hosts built outside this tree:
#
#   lib/        libwNet.so, libwplatform.so and libRaltoUwpCapture.so with versioned sonames (each
#               finds the others beside itself), jsproxy.so (the PAC engine the library loads from
#               beside libwplatform.so) and libwnet_module_host.a (the dlopen helper)
#   include/wNet/  the headers a host compiles against: wNet/ (the library's faces, entities and
#               exports, wNet/wnet_module.h first), the platform's (veklib/, host/, settings/, ...),
#               wbtls/, module_host.h and RaltoUwpCapture.h
#   lib/cmake/wNet/  wNetConfig.cmake with its version file and the exported targets wNet::wNet,
#               wNet::wplatform, wNet::RaltoUwpCapture and wNet::module_host
#   lib/pkgconfig/wNet.pc
#
# Both descriptions are relocatable: the prefix can be chosen at install time (--prefix).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WNET_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/wNet)
set(WNET_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/wNet)

foreach(lib IN ITEMS wNet wplatform RaltoUwpCapture)
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${WNET_INSTALL_INCLUDEDIR}>)
endforeach()
set_target_properties(wnet_module_host PROPERTIES EXPORT_NAME module_host)
target_include_directories(wnet_module_host INTERFACE $<INSTALL_INTERFACE:${WNET_INSTALL_INCLUDEDIR}>)

install(TARGETS wNet wplatform RaltoUwpCapture wnet_module_host EXPORT wNetTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS wjsproxy LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/client-app-common/wNet ${PROJECT_SOURCE_DIR}/client/wbtls
  DESTINATION ${WNET_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/
  DESTINATION ${WNET_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/tools/module-host/module_host.h
  ${PROJECT_SOURCE_DIR}/capture/include/RaltoUwpCapture.h
  ${PROJECT_BINARY_DIR}/capture/generated/RaltoUwpCaptureProof.h
  DESTINATION ${WNET_INSTALL_INCLUDEDIR})

install(EXPORT wNetTargets NAMESPACE wNet:: DESTINATION ${WNET_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/wNetConfig.cmake.in
  ${PROJECT_BINARY_DIR}/wNetConfig.cmake INSTALL_DESTINATION ${WNET_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/wNetConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/wNetConfig.cmake ${PROJECT_BINARY_DIR}/wNetConfigVersion.cmake
  DESTINATION ${WNET_INSTALL_CMAKEDIR})

# wNet.pc finds its prefix from where it lies.
file(RELATIVE_PATH WNET_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" WNET_PC_TO_PREFIX "${WNET_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wNet.pc.in ${PROJECT_BINARY_DIR}/wNet.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/wNet.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
