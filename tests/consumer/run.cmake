# Installs a build of rtkhost and builds downstream projects against it:
#   cmake -DBUILD_DIR=build [-DWORK_DIR=build/consumer] [-DSUBDIRECTORY=ON] -P tests/consumer/run.cmake
# 1. `cmake --install BUILD_DIR` into WORK_DIR/staging, then moved to
#    WORK_DIR/prefix: nothing installed may depend on where it was put.
# 2. The installed tree: the header alone in include/, the CMake package, the
#    pkg-config file; on Linux the library with its SONAME, exporting exactly
#    the header's functions, and the programs, run from there; on Windows the
#    DLL (its exports checked like the build's), import library, .def file.
# 3. tests/consumer as a project against the installed tree: find_package and
#    (Linux) pkg-config; its programs run by its ctest.
# 4. With SUBDIRECTORY (default ON): tests/consumer with add_subdirectory of
#    the sources.
# A cross build (Windows) is recognised from BUILD_DIR's toolchain file; its
# programs run under the toolchain's emulator (wine: start its server first).
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD_DIR)
  message(FATAL_ERROR "usage: cmake -DBUILD_DIR=<rtkhost build> [-DWORK_DIR=...] [-DSUBDIRECTORY=ON|OFF] -P run.cmake")
endif()
get_filename_component(BUILD_DIR ${BUILD_DIR} ABSOLUTE)
if(NOT WORK_DIR)
  set(WORK_DIR ${BUILD_DIR}/consumer)
endif()
get_filename_component(WORK_DIR ${WORK_DIR} ABSOLUTE)
if(NOT DEFINED SUBDIRECTORY)
  set(SUBDIRECTORY ON)
endif()
get_filename_component(SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)

set(_failures "")
macro(fail text)
  message(SEND_ERROR "${text}")
  list(APPEND _failures "${text}")
endmacro()

# Runs a command; stops the script when it fails.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${_rc}):\n${_out}\n${_err}")
  endif()
  message(STATUS "${what}: done")
endfunction()

# What the build was configured with.
function(cache_value name out)
  file(STRINGS ${BUILD_DIR}/CMakeCache.txt _line REGEX "^${name}:[A-Z]+=")
  string(REGEX REPLACE "^${name}:[A-Z]+=" "" _value "${_line}")
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()
cache_value(CMAKE_TOOLCHAIN_FILE TOOLCHAIN)
cache_value(CMAKE_OBJDUMP OBJDUMP)
cache_value(CMAKE_NM NM)
set(WINDOWS FALSE)
if(TOOLCHAIN MATCHES "mingw")
  set(WINDOWS TRUE)
endif()

# 1. Install, then move the tree.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
run("cmake --install ${BUILD_DIR}" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staging)
file(RENAME ${WORK_DIR}/staging ${PREFIX})

# 2. The installed tree.
file(GLOB _headers RELATIVE ${PREFIX}/include ${PREFIX}/include/*)
if(NOT _headers STREQUAL "rtkhost.h;rtkhost_session.h")
  fail("include/ holds \"${_headers}\"; expected the public headers rtkhost.h and rtkhost_session.h alone")
endif()
file(STRINGS ${PREFIX}/include/rtkhost.h _version_line REGEX "^#define RTKHOST_VERSION \"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" VERSION "${_version_line}")
foreach(_file lib/cmake/rtkhost/rtkhostConfig.cmake lib/cmake/rtkhost/rtkhostConfigVersion.cmake
              lib/pkgconfig/rtkhost.pc)
  if(NOT EXISTS ${PREFIX}/${_file})
    fail("${_file} is not installed")
  endif()
endforeach()
include(${SOURCE_DIR}/cmake/RtkExports.cmake)
rtk_public_exports(${PREFIX}/include _exports)
list(SORT _exports)

if(WINDOWS)
  foreach(_file bin/rtkhost.dll lib/rtkhost.lib lib/rtkhost.def bin/rtkhost-sim.exe)
    if(NOT EXISTS ${PREFIX}/${_file})
      fail("${_file} is not installed")
    endif()
  endforeach()
  file(GLOB _stray ${PREFIX}/lib/*.dll)
  if(_stray)
    fail("DLLs in lib/ (they belong in bin/): ${_stray}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DIMAGE=${PREFIX}/bin/rtkhost.dll
                          -DHEADER=${PREFIX}/include/rtkhost.h -P ${SOURCE_DIR}/cmake/RtkCheckPe.cmake
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    fail("the installed rtkhost.dll does not export exactly the installed header's functions")
  endif()
else()
  # librtkhost.so -> librtkhost.so.<ABI> (the SONAME) -> librtkhost.so.<version>
  set(_lib ${PREFIX}/lib/librtkhost.so.${VERSION})
  if(NOT EXISTS ${_lib} OR NOT IS_SYMLINK ${PREFIX}/lib/librtkhost.so)
    fail("lib/librtkhost.so.${VERSION} or the link lib/librtkhost.so is not installed")
  else()
    execute_process(COMMAND ${OBJDUMP} -p ${_lib} OUTPUT_VARIABLE _dump)
    string(REGEX MATCH "SONAME +([^ \n]+)" _ "${_dump}")
    set(_soname ${CMAKE_MATCH_1})
    if(NOT _soname MATCHES "^librtkhost\\.so\\.[0-9]+(\\.[0-9]+)?$")
      fail("the library's SONAME is \"${_soname}\", not librtkhost.so.<ABI version>")
    elseif(NOT IS_SYMLINK ${PREFIX}/lib/${_soname})
      fail("no link lib/${_soname} (the SONAME) to the library")
    else()
      string(FIND "librtkhost.so.${VERSION}." "${_soname}." _at)
      if(NOT _at EQUAL 0)
        fail("the SONAME ${_soname} does not belong to version ${VERSION}")
      endif()
    endif()
    execute_process(COMMAND ${NM} -D --defined-only ${_lib} OUTPUT_VARIABLE _symbols)
    string(REGEX MATCHALL "[0-9a-f]+ [TDBRWV] [A-Za-z_][A-Za-z0-9_]*" _symbols "${_symbols}")
    list(TRANSFORM _symbols REPLACE "^[0-9a-f]+ [A-Z] " "")
    list(SORT _symbols)
    if(NOT _symbols STREQUAL _exports)
      fail("the library exports \"${_symbols}\";\nthe header declares \"${_exports}\"")
    endif()
  endif()
  # The programs run from the installed tree, finding the library there.
  foreach(_program rtkhost rtkhost-sim)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PREFIX}/bin/${_program} --help
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      fail("bin/${_program} --help failed (${_rc}): ${_err}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PREFIX}/bin/rtkhost --version
                  OUTPUT_VARIABLE _out)
  if(NOT _out MATCHES "${VERSION}")
    fail("bin/rtkhost --version printed \"${_out}\", not ${VERSION}")
  endif()
endif()
if(_failures)
  message(FATAL_ERROR "the installed tree is not right")
endif()
message(STATUS "installed tree of rtkhost ${VERSION}: right")

# 3. and 4.: the consumer project.
set(_configure ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR})
if(TOOLCHAIN)
  list(APPEND _configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
function(build_and_test name)
  set(_dir ${WORK_DIR}/${name})
  run("configure the ${name} consumer" ${_configure} -B ${_dir} ${ARGN})
  run("build the ${name} consumer" ${CMAKE_COMMAND} --build ${_dir} -j2)
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${_dir} --output-on-failure RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the ${name} consumer's tests failed")
  endif()
endfunction()

if(WINDOWS)
  # (the toolchain looks for packages under its own root only: name the package's folder)
  build_and_test(package -Drtkhost_DIR=${PREFIX}/lib/cmake/rtkhost -DRTKHOST_CONSUMER_PKGCONFIG=OFF)
else()
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
  build_and_test(package -DCMAKE_PREFIX_PATH=${PREFIX})
endif()
if(SUBDIRECTORY)
  build_and_test(subdirectory -DRTKHOST_CONSUME=subdirectory -DRTKHOST_SOURCE_DIR=${SOURCE_DIR})
endif()
message(STATUS "consumers of rtkhost ${VERSION} built and passed")
