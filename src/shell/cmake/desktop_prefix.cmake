# The install prefix as the desktop entry's Exec line must name it: an absolute path without a
# line break, a '%' or a backslash, which launchers read as field codes and escapes (GLib drops
# an entry whose Exec holds a '%' it does not know, and a backslash needs escaping twice over).
# Included at configure time and by the install-time script; `cmake -DVELMORA_PREFIX=… -P` checks
# one prefix.

function(velmora_check_desktop_prefix prefix)
  set(why "")
  if(NOT IS_ABSOLUTE "${prefix}")
    set(why "is not an absolute path")
  elseif(prefix MATCHES "[\n\r]")
    set(why "holds a line break")
  elseif(prefix MATCHES "%")
    set(why "holds a '%', which a desktop entry's Exec line reads as a field code")
  elseif(prefix MATCHES "[\\]")
    set(why "holds a backslash, which a desktop entry's Exec line reads as an escape")
  endif()
  if(why)
    message(FATAL_ERROR "The install prefix \"${prefix}\" ${why}: the desktop entry could not start "
                        "the installed program. Choose another prefix (CMAKE_INSTALL_PREFIX, or "
                        "cmake --install --prefix).")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velmora_check_desktop_prefix("${VELMORA_PREFIX}")
endif()
