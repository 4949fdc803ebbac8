# What `cmake --install` puts where (GNUInstallDirs: bin/, lib/, include/):
#   lib/librtkhost.so.X.Y.Z with its SONAME link and the librtkhost.so link
#     (Windows: bin/rtkhost.dll, lib/rtkhost.lib import library, lib/rtkhost.def)
#   include/rtkhost.h                                  the public header alone
#   lib/cmake/rtkhost/rtkhostConfig.cmake, rtkhostConfigVersion.cmake,
#     rtkhostTargets*.cmake                            find_package(rtkhost): rtkhost::rtkhost
#   lib/pkgconfig/rtkhost.pc                           pkg-config rtkhost
#   bin/rtkhost, bin/rtkhost-sim                       with RTKHOST_BUILD_TOOLS
# Components: Runtime (library, programs) and Development (the rest).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RTKHOST_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/rtkhost CACHE STRING
    "Where the CMake package files go, relative to the prefix")
mark_as_advanced(RTKHOST_INSTALL_CMAKEDIR)

install(TARGETS rtkhost EXPORT rtkhostTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})  # (for consumers' CMake before 3.23)
if(RTKHOST_DEF_FILE)
  # For hosts built with MSVC: lib /def:rtkhost.def /machine:x64 /out:rtkhost.lib
  install(FILES ${RTKHOST_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endif()

# The programs find the library through a run path relative to their own
# folder, so the installed tree works wherever it is put.
if(RTKHOST_BUILD_TOOLS)
  set(_rtk_programs "")
  foreach(_target rtkhost-cli rtkhost-sim)
    if(TARGET ${_target})
      list(APPEND _rtk_programs ${_target})
    endif()
  endforeach()
  if(NOT APPLE AND NOT WIN32)
    file(RELATIVE_PATH _rtk_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${_rtk_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${_rtk_bin_to_lib}")
  endif()
  install(TARGETS ${_rtk_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()

# The CMake package.
install(EXPORT rtkhostTargets NAMESPACE rtkhost:: DESTINATION ${RTKHOST_INSTALL_CMAKEDIR}
        COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/rtkhostConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/rtkhostConfig.cmake
                              INSTALL_DESTINATION ${RTKHOST_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/rtkhostConfigVersion.cmake
                                 COMPATIBILITY ${RTKHOST_COMPATIBILITY})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rtkhostConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/rtkhostConfigVersion.cmake
        DESTINATION ${RTKHOST_INSTALL_CMAKEDIR} COMPONENT Development)

# The pkg-config file. Its prefix is found from the file's own place
# (${pcfiledir}), so it stays right for `cmake --install --prefix P` and for a
# moved tree; with an absolute library or include folder it names them as given.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(RTKHOST_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH _rtk_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" _rtk_pc_to_prefix "${_rtk_pc_to_prefix}")
  set(RTKHOST_PC_PREFIX "\${pcfiledir}/${_rtk_pc_to_prefix}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${_dir}})
    set(RTKHOST_PC_${_dir} ${CMAKE_INSTALL_${_dir}})
  else()
    set(RTKHOST_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/rtkhost.pc.in ${CMAKE_CURRENT_BINARY_DIR}/rtkhost.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rtkhost.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)
