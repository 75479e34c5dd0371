# SPDX-License-Identifier: LGPL-2.1-or-later
# Install helpers shared by every folder: where files go, how installed programs find the
# installed libraries, and the pkg-config and CMake package files.
include(CMakePackageConfigHelpers)

option(VELMORA_RELOCATABLE
  "Installed files find each other relative to where they are (RUNPATH $ORIGIN, pkg-config files relative to their folder). Distribution packages, which install into the system folders, turn this off."
  ON)

set(VELMORA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake CACHE STRING
  "Folder of the CMake package files, below the prefix")
set(VELMORA_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Folder of the systemd unit, below the prefix or absolute")
set(VELMORA_SYSUSERS_DIR lib/sysusers.d CACHE STRING
  "Folder of the sysusers.d file, below the prefix or absolute")

# RUNPATH of installed programs (bin → lib) and libraries (their own folder). GNUInstallDirs
# folders are relative unless set absolute, so the path survives `cmake --install --prefix`.
file(RELATIVE_PATH VELMORA_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(VELMORA_RELOCATABLE)
  set(VELMORA_EXE_RUNPATH "$ORIGIN/${VELMORA_BIN_TO_LIB}")
  set(VELMORA_LIB_RUNPATH "$ORIGIN")
else()
  set(VELMORA_EXE_RUNPATH "")
  set(VELMORA_LIB_RUNPATH "")
endif()

# GLib and GIO for the installed libraries' users: in the build PkgConfig::GLIB, installed a
# target of our own name (made by the package's Config file), so that an application's own
# pkg_check_modules(GLIB ...) neither clashes with it nor stands in for it.
set(VELMORA_GLIB_LINK $<BUILD_INTERFACE:PkgConfig::GLIB>
  $<INSTALL_INTERFACE:PkgConfig::VELMORA_GLIB>)

# velmora_install_executable(target): installs a program into bindir with its RUNPATH.
function(velmora_install_executable target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${VELMORA_EXE_RUNPATH}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY VELMORA_INSTALLED_TARGETS ${target})
endfunction()

# velmora_install_library(target EXPORT set): installs a shared library into libdir with its
# RUNPATH and adds it to a CMake export set.
function(velmora_install_library target)
  cmake_parse_arguments(L "" "EXPORT" "" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${VELMORA_LIB_RUNPATH}")
  install(TARGETS ${target} EXPORT ${L_EXPORT}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set_property(GLOBAL APPEND PROPERTY VELMORA_INSTALLED_TARGETS ${target})
endfunction()

# velmora_install_pkgconfig(template): configures a .pc template and installs it. The
# template uses @VELMORA_PC_PREFIX@, @VELMORA_PC_LIBDIR@ and @VELMORA_PC_INCLUDEDIR@.
function(velmora_install_pkgconfig template)
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(VELMORA_RELOCATABLE AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
     AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    # pkg-config fills ${pcfiledir} with the folder the file was found in.
    file(RELATIVE_PATH up /${pcdir} /)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(VELMORA_PC_PREFIX "\${pcfiledir}/${up}")
  else()
    set(VELMORA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(VELMORA_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(VELMORA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  get_filename_component(name ${template} NAME_WE)
  configure_file(${template} ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${pcdir})
endfunction()

# velmora_install_cmake_package(NAME name EXPORT set [DEPENDENCIES file]): installs
# <name>Config.cmake, <name>ConfigVersion.cmake and the export set's targets, in namespace
# velmora::. The DEPENDENCIES file holds CMake code that finds what the targets need
# (find_dependency); it is copied into the Config file.
function(velmora_install_cmake_package)
  cmake_parse_arguments(P "" "NAME;EXPORT;DEPENDENCIES" "" ${ARGN})
  set(dir ${VELMORA_CMAKE_PACKAGE_DIR}/${P_NAME})
  set(VELMORA_PACKAGE_NAME ${P_NAME})
  set(VELMORA_PACKAGE_EXPORT ${P_EXPORT})
  set(VELMORA_PACKAGE_DEPENDENCIES "")
  if(P_DEPENDENCIES)
    file(READ ${P_DEPENDENCIES} VELMORA_PACKAGE_DEPENDENCIES)
    string(CONFIGURE "${VELMORA_PACKAGE_DEPENDENCIES}" VELMORA_PACKAGE_DEPENDENCIES @ONLY)
  endif()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}Config.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}ConfigVersion.cmake DESTINATION ${dir})
  install(EXPORT ${P_EXPORT} NAMESPACE velmora:: DESTINATION ${dir})
endfunction()

