# Installation: the shared libraries, the public headers, a CMake package
# (find_package(ZvAcc) gives ZvAcc::ZvVadAZU and ZvAcc::ZvLogPlugin),
# pkg-config files (zvacc and zvlog for C++ hosts, zvengine for C hosts of
# zv_engine.h) and the log reader.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# One release number: the package's version is the one getSdkVersion()
# reports (and sends in reports), so the two may not drift apart.
file(STRINGS ${CMAKE_SOURCE_DIR}/sdk/Core/zv_seams.h ZV_SDK_VERSION_LINE
  REGEX "kZvSdkVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" ZV_SDK_RELEASE "${ZV_SDK_VERSION_LINE}")
if(NOT ZV_SDK_RELEASE VERSION_EQUAL PROJECT_VERSION)
  message(FATAL_ERROR "getSdkVersion() reports release '${ZV_SDK_RELEASE}' (sdk/Core/zv_seams.h), "
    "the package is ${PROJECT_VERSION} (project() in CMakeLists.txt): make them agree")
endif()
# Sonames carry the major release: libZvVadAZU.so.3 -> libZvVadAZU.so.3.0.0.
# Installed, each library finds the other in its own folder ($ORIGIN), so a
# host that links only the plug-in runs from any prefix: the loader resolves
# the plug-in's libZvVadAZU.so.3 through the plug-in's RUNPATH, never the
# host's. BoringSSL's folder stays on it (the link adds it).
set_target_properties(ZvVadAZU ZvLogPlugin PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "\$ORIGIN")

target_include_directories(ZvVadAZU INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The public C++ headers need C++20.
target_compile_features(ZvVadAZU INTERFACE cxx_std_20)

# The log plug-in (its link interface is set beside it): the writer's
# front keeps its own folder layout under zvlog/.
target_include_directories(ZvLogPlugin INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The names a host links, also inside this tree (the demo host and the demo
# extension are built as hosts are).
add_library(ZvAcc::ZvVadAZU ALIAS ZvVadAZU)
add_library(ZvAcc::ZvLogPlugin ALIAS ZvLogPlugin)

install(TARGETS ZvVadAZU ZvLogPlugin EXPORT ZvAccTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/zv_engine.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/zvacc ${CMAKE_SOURCE_DIR}/include/zvlog
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
# The writer's front and its base library, in the writer's own layout.
foreach(h ${ZV_LOGWRITER_PUBLIC_HEADERS})
  get_filename_component(dir ${h} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/logwriter/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zvlog/${dir})
endforeach()

set(ZV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZvAcc)
install(EXPORT ZvAccTargets NAMESPACE ZvAcc:: DESTINATION ${ZV_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZvAccConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZvAccConfig.cmake INSTALL_DESTINATION ${ZV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZvAccConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZvAccConfig.cmake ${CMAKE_BINARY_DIR}/ZvAccConfigVersion.cmake
  DESTINATION ${ZV_CMAKE_DIR})

# The pkg-config files, written at install time with the prefix of that
# install (so `cmake --install --prefix` and DESTDIR are honoured).
install(CODE "
  set(ZV_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ZV_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(ZV_PC_VERSION \"${PROJECT_VERSION}\")
  set(ZV_PC_IN \"${CMAKE_SOURCE_DIR}/cmake\")
  set(ZV_PC_OUT \"${CMAKE_BINARY_DIR}/pc\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/ZvPkgConfig.cmake\")")

# The reader of the day files (logreader -K <private key file> FILE...), for
# a host that ships its own key.
install(TARGETS logreader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(ZV_BUILD_TESTS)
  # The project's hosts (the README's examples, the C host under gcc and
  # clang, the demo host and the demo tunnel extension), built against the
  # package installed in a scratch prefix, through CMake and through
  # pkg-config, with no path into this tree; about two minutes on a loaded
  # machine, the bound leaves room for two cores.
  add_test(NAME installed_package
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/check_install.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${ZV_SANITIZE} ${CMAKE_CXX_COMPILER}
            $<TARGET_FILE:logreader>)
  set_tests_properties(installed_package PROPERTIES TIMEOUT 900)
endif()
