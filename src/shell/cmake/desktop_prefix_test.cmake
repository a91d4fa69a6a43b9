# One install prefix through both steps that take one: a configure of the whole project, given the
# prefix as FORM says (-D: `-DCMAKE_INSTALL_PREFIX=`, path: `-DCMAKE_INSTALL_PREFIX:PATH=`, option:
# `--install-prefix`), and `cmake --install --prefix` of the project's own build.
#
#   cmake -DSOURCE_DIR= -DBINARY_DIR= -DWORK= -DGENERATOR= -DMAKE_PROGRAM= -DC_COMPILER= -DCXX_COMPILER=
#         -DFORM= -DPREFIX= [-DWHY=] -P desktop_prefix_test.cmake
#
# PREFIX writes a byte as <hh>. With WHY, both steps refuse the prefix with that reason and install
# nothing; without it, configure takes it and the desktop entry written for it passes
# desktop-file-validate without a remark.

set(prefix "${PREFIX}")
string(REGEX MATCHALL "<[0-9a-f][0-9a-f]>" escapes "${PREFIX}")
foreach(escape IN LISTS escapes)
  string(SUBSTRING "${escape}" 1 2 hex)
  math(EXPR code "0x${hex}")
  string(ASCII ${code} byte)
  string(REPLACE "${escape}" "${byte}" prefix "${prefix}")
endforeach()

if(FORM STREQUAL "-D")
  set(given "-DCMAKE_INSTALL_PREFIX=${prefix}")
elseif(FORM STREQUAL "path")
  set(given "-DCMAKE_INSTALL_PREFIX:PATH=${prefix}")
elseif(FORM STREQUAL "option")
  set(given --install-prefix "${prefix}")
else()
  message(FATAL_ERROR "FORM is -D, path or option, not '${FORM}'")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# Whatever an install that should have been refused writes lands here.
set(ENV{DESTDIR} "${WORK}/destdir")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK}/build" -G "${GENERATOR}"
          "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
          "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DVELMORA_TESTS=OFF -DVELMORA_PAGE=test ${given}
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE configured
  OUTPUT_VARIABLE out
  ERROR_VARIABLE said)
# CMake wraps a message's lines; the reason is looked for in one line.
string(REGEX REPLACE "\n +" " " said "${said}")

if(DEFINED WHY)
  if(configured EQUAL 0 OR NOT said MATCHES "The install prefix .* ${WHY}")
    message(FATAL_ERROR "configure with ${given}: exit ${configured}, not refused for \"${WHY}\":\n${said}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BINARY_DIR}" --prefix "${prefix}"
    WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE installed
    OUTPUT_VARIABLE out
    ERROR_VARIABLE said)
  string(REGEX REPLACE "\n +" " " said "${said}")
  if(installed EQUAL 0 OR NOT said MATCHES "The install prefix .* ${WHY}")
    message(FATAL_ERROR "install --prefix ${prefix}: exit ${installed}, not refused for \"${WHY}\":\n${said}")
  endif()
  file(GLOB_RECURSE written LIST_DIRECTORIES true "${WORK}/destdir/*" "${WORK}/opt/*")
  if(written)
    message(FATAL_ERROR "the refused install wrote ${written}")
  endif()
else()
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configure with ${given} refused it:\n${said}")
  endif()
  # The entry as the install writes it, without the rest of the install.
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DCMAKE_INSTALL_PREFIX=${prefix}"
            "-DVELMORA_DESKTOP_TEMPLATE=${SOURCE_DIR}/src/shell/desktop/pl.halvertin.velmora.desktop.in"
            "-DVELMORA_DESKTOP_STAGING=${WORK}/staging" -P "${SOURCE_DIR}/src/shell/cmake/install_desktop_entry.cmake"
    RESULT_VARIABLE installed
    ERROR_VARIABLE said)
  set(entry "${WORK}/destdir${prefix}/share/applications/pl.halvertin.velmora.desktop")
  if(NOT installed EQUAL 0 OR NOT EXISTS "${entry}")
    message(FATAL_ERROR "the entry for ${prefix} was not written: exit ${installed}\n${said}")
  endif()
  find_program(validate desktop-file-validate REQUIRED)
  execute_process(COMMAND "${validate}" "${entry}" RESULT_VARIABLE valid OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT valid EQUAL 0 OR NOT said STREQUAL "")
    file(READ "${entry}" text)
    message(FATAL_ERROR "desktop-file-validate: exit ${valid}\n${said}\n${text}")
  endif()
endif()
