# Run at install time (install(SCRIPT)): writes the desktop entry with Exec naming the installed
# program by its full path under the prefix of this install, so that the entry starts it whether
# or not the prefix's bin/ is on PATH. Takes VELMORA_DESKTOP_TEMPLATE and VELMORA_DESKTOP_STAGING.

# The first install rule: a prefix the entry cannot name is refused before anything is installed.
include("${CMAKE_CURRENT_LIST_DIR}/desktop_prefix.cmake")
velmora_check_desktop_prefix("${CMAKE_INSTALL_PREFIX}")
set(program "${CMAKE_INSTALL_PREFIX}/bin/velmora")

# The Exec key's own quoting: an argument with a reserved character goes in double quotes, inside
# which '"', '`' and '$' take a backslash (the prefix holds no backslash and no '%').
set(exec "${program}")
if(exec MATCHES "[] \t\"'><~|&;$*?#()`[]")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# As in any string value of the entry, the backslashes of that quoting are doubled.
string(REPLACE "\\" "\\\\" exec "${exec}")

set(VELMORA_DESKTOP_EXEC "${exec}")
get_filename_component(name "${VELMORA_DESKTOP_TEMPLATE}" NAME_WLE)
configure_file("${VELMORA_DESKTOP_TEMPLATE}" "${VELMORA_DESKTOP_STAGING}/${name}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${VELMORA_DESKTOP_STAGING}/${name}")
