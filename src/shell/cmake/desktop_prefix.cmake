# The install prefix as the desktop entry's Exec line must name it: an absolute path of UTF-8 text
# without a control character, a '%' or a backslash. Desktop entries are UTF-8 (GLib refuses to
# read any other), their string values hold no control characters (desktop-file-validate), and
# launchers read '%' and '\' as field codes and escapes (GLib drops an entry whose Exec holds a '%'
# it does not know, and a backslash needs escaping twice over).
# Included before project(), at configure time and by the install-time script.

# The text's bytes as pairs of hex digits: CMake's regular expressions can name neither a byte
# above 0x7f nor a control character.
set(_velmora_cont "[89ab][0-9a-f]")
# Well-formed UTF-8 sequences, as GLib validates them: no overlong forms, no surrogates, nothing
# past U+10FFFF.
string(JOIN "|" _velmora_utf8_sequence
  "[0-7][0-9a-f]"
  "(c[2-9a-f]|d[0-9a-f])${_velmora_cont}"
  "e0[ab][0-9a-f]${_velmora_cont}"
  "(e[1-9a-cef])${_velmora_cont}${_velmora_cont}"
  "ed[89][0-9a-f]${_velmora_cont}"
  "f0(9[0-9a-f]|[ab][0-9a-f])${_velmora_cont}${_velmora_cont}"
  "f[1-3]${_velmora_cont}${_velmora_cont}${_velmora_cont}"
  "f48[0-9a-f]${_velmora_cont}${_velmora_cont}")

function(velmora_check_desktop_prefix prefix)
  string(HEX "${prefix}" hex)
  set(why "")
  if(NOT IS_ABSOLUTE "${prefix}")
    set(why "is not an absolute path")
  elseif(prefix MATCHES "[\n\r]")
    set(why "holds a line break")
  elseif(NOT hex MATCHES "^(${_velmora_utf8_sequence})*$")
    set(why "is not valid UTF-8, which a desktop entry must be")
  # C0 controls and DEL by the byte; C1 controls (U+0080 to U+009F) by their lead byte 0xc2.
  elseif(hex MATCHES "^(..)*([01][0-9a-f]|7f|c2[89])")
    set(why "holds a control character, which a desktop entry's Exec line may not hold")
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

# The install prefix as it was typed, before CMake made it a path: project() makes a relative
# CMAKE_INSTALL_PREFIX absolute and turns its backslashes into slashes, and a value given as
# `-DCMAKE_INSTALL_PREFIX:PATH=` or `--install-prefix` has its backslashes turned before any script
# runs, so only cmake's own command line still holds it. Called before project(); sets `out` only
# when the prefix was typed.
function(velmora_typed_install_prefix out)
  unset(typed)
  unset(value)
  get_property(type CACHE CMAKE_INSTALL_PREFIX PROPERTY TYPE)
  if(type STREQUAL "UNINITIALIZED")
    set(typed "$CACHE{CMAKE_INSTALL_PREFIX}")
  endif()
  if(EXISTS /proc/self/cmdline)
    # The arguments as a list of their bytes in hex: the "00" that ends each becomes the list's ';'.
    file(READ /proc/self/cmdline args HEX)
    string(REGEX REPLACE "(..)" "\\1 " args "${args}")
    string(REPLACE "00 " ";" args "${args}")
    string(REPLACE " " "" args "${args}")
    string(HEX "-D" dash_d)
    string(HEX "CMAKE_INSTALL_PREFIX" name)
    string(HEX "--install-prefix" option)
    set(previous "")
    foreach(arg IN LISTS args)
      # -DCMAKE_INSTALL_PREFIX[:TYPE]=…, -D CMAKE_INSTALL_PREFIX[:TYPE]=…, --install-prefix[=]…
      if(previous STREQUAL dash_d)
        set(arg "${dash_d}${arg}")
      endif()
      if(previous STREQUAL option)
        set(value "${arg}")
      elseif(arg MATCHES "^${dash_d}${name}(3a([46][1-9a-f]|[57][0-9a])+)?3d(.*)$")
        set(value "${CMAKE_MATCH_3}")
      elseif(arg MATCHES "^${option}3d(.*)$")
        set(value "${CMAKE_MATCH_1}")
      endif()
      set(previous "${arg}")
    endforeach()
    # The last one given is the one CMake keeps.
    if(DEFINED value)
      string(REGEX MATCHALL ".." bytes "${value}")
      set(typed "")
      foreach(byte IN LISTS bytes)
        math(EXPR code "0x${byte}")
        string(ASCII ${code} char)
        string(APPEND typed "${char}")
      endforeach()
    endif()
  endif()
  if(DEFINED typed)
    set(${out} "${typed}" PARENT_SCOPE)
  endif()
endfunction()
