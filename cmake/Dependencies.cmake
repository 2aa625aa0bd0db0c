# Debian packages installed by scripts/install-deps.sh. Everything is linked
# from the system; nothing is vendored.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent_core libevent_pthreads)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
find_package(ZLIB REQUIRED)
# br replies of the log plug-in's HTTP layer.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

find_path(HTTP_PARSER_INCLUDE http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIB http_parser REQUIRED)
find_path(XXHASH_INCLUDE xxhash.h REQUIRED)
find_library(XXHASH_LIB xxhash REQUIRED)

# BoringSSL from android-libboringssl-dev: its own include and library
# folders, so OpenSSL's headers never get on the include path.
set(BORINGSSL_INCLUDE_DIR /usr/include/android)
find_library(BORINGSSL_CRYPTO crypto PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
  NO_DEFAULT_PATH REQUIRED)
find_library(BORINGSSL_SSL ssl PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
  NO_DEFAULT_PATH REQUIRED)
get_filename_component(BORINGSSL_LIBDIR ${BORINGSSL_CRYPTO} DIRECTORY)

add_library(zv_deps INTERFACE)
target_include_directories(zv_deps SYSTEM INTERFACE
  ${BORINGSSL_INCLUDE_DIR} ${HTTP_PARSER_INCLUDE} ${XXHASH_INCLUDE})
target_link_libraries(zv_deps INTERFACE
  PkgConfig::LIBEVENT PkgConfig::ZSTD PkgConfig::CJSON ZLIB::ZLIB
  ${HTTP_PARSER_LIB} ${XXHASH_LIB}
  ${BORINGSSL_SSL} ${BORINGSSL_CRYPTO}
  Threads::Threads)
target_link_options(zv_deps INTERFACE -Wl,-rpath,${BORINGSSL_LIBDIR})

# Log writer: mapped cache file and folders (Boost), block key agreement
# (libsecp256k1), block compression (zlib, zstd).
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem iostreams system)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
add_library(zv_logwriter_deps INTERFACE)
target_link_libraries(zv_logwriter_deps INTERFACE
  Boost::filesystem Boost::iostreams Boost::system PkgConfig::SECP256K1
  PkgConfig::ZSTD ZLIB::ZLIB Threads::Threads)
