# Installation: the shared library, the public headers, a CMake package
# (find_package(ZvAcc) gives ZvAcc::ZvVadAZU) and a pkg-config file (zvacc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(ZvVadAZU INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The public C++ headers need C++20.
target_compile_features(ZvVadAZU INTERFACE cxx_std_20)

install(TARGETS ZvVadAZU EXPORT ZvAccTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/zv_engine.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/zvacc DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(ZV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZvAcc)
install(EXPORT ZvAccTargets NAMESPACE ZvAcc:: DESTINATION ${ZV_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZvAccConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZvAccConfig.cmake INSTALL_DESTINATION ${ZV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZvAccConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZvAccConfig.cmake ${CMAKE_BINARY_DIR}/ZvAccConfigVersion.cmake
  DESTINATION ${ZV_CMAKE_DIR})

# The prefix relative to the .pc file, so an installed tree can move.
file(RELATIVE_PATH ZV_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${CMAKE_SOURCE_DIR}/cmake/zvacc.pc.in ${CMAKE_BINARY_DIR}/zvacc.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zvacc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(ZV_BUILD_TESTS)
  # The README's example host, built against the package installed in a
  # scratch prefix, through CMake and through pkg-config.
  add_test(NAME installed_package
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/check_install.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${ZV_SANITIZE} ${CMAKE_CXX_COMPILER})
  set_tests_properties(installed_package PROPERTIES TIMEOUT 300)
endif()
