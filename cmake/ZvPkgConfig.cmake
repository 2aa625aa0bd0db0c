# Writes the pkg-config files of one install; `cmake --install` runs it (see
# ZvInstall.cmake), tests/package/check_install.sh too, for another libdir.
# In: CMAKE_INSTALL_PREFIX, ZV_PC_LIBDIR, ZV_PC_INCLUDEDIR, ZV_PC_VERSION, ZV_PC_IN
# (the folder of the .pc.in files), ZV_PC_OUT (a scratch folder).
#
# They name the prefix of the install as a plain absolute path, so a host
# that takes libdir for its RUNPATH gets the library folder itself, which a
# runtime-only install (no pkgconfig folder) keeps. They go to the pkgconfig
# folder under the libdir's first folder (PREFIX/lib/pkgconfig for
# lib/x86_64-linux-gnu too): `pkg-config --define-prefix` takes the folder two
# above a file's for the prefix, so a moved tree is read right whatever the
# libdir's depth.
get_filename_component(ZV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
string(REGEX REPLACE "/.*" "" ZV_PC_LIBTOP "${ZV_PC_LIBDIR}")
set(CMAKE_INSTALL_LIBDIR "${ZV_PC_LIBDIR}")
set(CMAKE_INSTALL_INCLUDEDIR "${ZV_PC_INCLUDEDIR}")
set(PROJECT_VERSION "${ZV_PC_VERSION}")
foreach(pc zvacc zvlog zvengine)
  configure_file("${ZV_PC_IN}/${pc}.pc.in" "${ZV_PC_OUT}/${pc}.pc" @ONLY)
  file(INSTALL "${ZV_PC_OUT}/${pc}.pc" DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZV_PC_LIBTOP}/pkgconfig")
endforeach()
