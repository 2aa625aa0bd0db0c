# Writes the pkg-config files of one install; `cmake --install` runs it (see
# ZvInstall.cmake), tests/package/check_install.sh too, for other libdirs.
# In: CMAKE_INSTALL_PREFIX, ZV_PC_LIBDIR, ZV_PC_INCLUDEDIR, ZV_PC_VERSION, ZV_PC_IN
# (the folder of the .pc.in files), ZV_PC_OUT (a scratch folder).
#
# They name the prefix of the install as a plain absolute path, so a host
# that takes libdir for its RUNPATH gets the library folder itself, which a
# runtime-only install (no pkgconfig folder) keeps. They go to the pkgconfig
# folder under the libdir's first folder (PREFIX/lib/pkgconfig for
# lib/x86_64-linux-gnu too): `pkg-config --define-prefix` takes the folder two
# above a file's for the prefix, so a moved tree is read right whatever the
# libdir's depth. An absolute libdir or includedir under the prefix is taken
# as the same folder relative to it; one elsewhere is named as it is, and the
# files then go to that libdir's pkgconfig folder.
get_filename_component(ZV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

# `out`: the folder `dir` as the files name it, ${prefix}/... or absolute.
function(zv_pc_folder dir out)
  if(IS_ABSOLUTE "${dir}")
    cmake_path(SET dir NORMALIZE "${dir}")
    string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
    cmake_path(IS_PREFIX ZV_PC_PREFIX "${dir}" NORMALIZE under)
    if(NOT under OR dir STREQUAL ZV_PC_PREFIX)
      set(${out} "${dir}" PARENT_SCOPE)
      return()
    endif()
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY "${ZV_PC_PREFIX}")
  endif()
  set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
endfunction()

zv_pc_folder("${ZV_PC_LIBDIR}" ZV_PC_LIBDIR_VALUE)
zv_pc_folder("${ZV_PC_INCLUDEDIR}" ZV_PC_INCLUDEDIR_VALUE)
if(ZV_PC_LIBDIR_VALUE MATCHES "^\\\${prefix}/([^/]+)")
  set(ZV_PC_DEST "${ZV_PC_PREFIX}/${CMAKE_MATCH_1}/pkgconfig")
else()
  set(ZV_PC_DEST "${ZV_PC_LIBDIR_VALUE}/pkgconfig")
endif()
set(PROJECT_VERSION "${ZV_PC_VERSION}")
foreach(pc zvacc zvlog zvengine)
  configure_file("${ZV_PC_IN}/${pc}.pc.in" "${ZV_PC_OUT}/${pc}.pc" @ONLY)
  file(INSTALL "${ZV_PC_OUT}/${pc}.pc" DESTINATION "${ZV_PC_DEST}")
endforeach()
