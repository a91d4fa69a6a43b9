# Run at install time (install(SCRIPT)): writes the desktop entry with Exec naming the installed
# program by its full path under the prefix of this install, so that the entry starts it whether
# or not the prefix's bin/ is on PATH. Takes VELMORA_DESKTOP_TEMPLATE and VELMORA_DESKTOP_STAGING.

set(program "${CMAKE_INSTALL_PREFIX}/bin/velmora")
if(NOT IS_ABSOLUTE "${program}")
  message(FATAL_ERROR "the install prefix is not an absolute path: ${CMAKE_INSTALL_PREFIX}")
endif()
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "a desktop entry cannot name a program whose path holds a line break")
endif()

# The Exec key's own quoting: an argument with a reserved character goes in double quotes, inside
# which '"', '`', '$' and '\' take a backslash; then, as in any string value, each '\' is doubled
# and '%' (a field code) written twice.
set(exec "${program}")
if(exec MATCHES "[] \t\"'\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")

set(VELMORA_DESKTOP_EXEC "${exec}")
get_filename_component(name "${VELMORA_DESKTOP_TEMPLATE}" NAME_WLE)
configure_file("${VELMORA_DESKTOP_TEMPLATE}" "${VELMORA_DESKTOP_STAGING}/${name}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${VELMORA_DESKTOP_STAGING}/${name}")
