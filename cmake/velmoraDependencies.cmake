# SPDX-License-Identifier: LGPL-2.1-or-later
# What the velmora targets need from the system: GLib and GIO (through pkg-config), threads.
find_dependency(Threads)
find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::VELMORA_GLIB)
  pkg_check_modules(VELMORA_GLIB QUIET IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0 gio-unix-2.0)
  if(NOT VELMORA_GLIB_FOUND)
    set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE)
    set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE
      "velmora needs GLib and GIO, found with pkg-config (glib-2.0 gio-2.0 gio-unix-2.0)")
    return()
  endif()
endif()
