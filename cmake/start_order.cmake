# The application's start-up code and constants, laid out together in optimised links.
#
# The kernel maps a program's file pages in 64 KB pieces around each page it touches, so the few
# hundred functions a start runs, spread over the whole code, kept megabytes of the executable
# resident. cmake/start-order.txt lists their sections (scripts/gen-start-order.py makes it from a
# start of the Release application); the link gathers them in an output section of their own ahead
# of the rest of the code, and the constants they use in one after the other constants (placed
# ahead of them, the section would fall into the code's segment, before its page alignment), through
# a linker script that only adds those two sections to GNU ld's own layout (INSERT). Everything else,
# the packed relative relocations and the collection of unused sections among it, stays as it was.
# A name the link no longer has matches nothing: a stale or missing list costs locality, never the
# link. Only optimised builds use it (Debug and the other development trees link with mold).

# tv_write_start_order(list script): writes the linker script for the list. Lines are a section
# name, or an object (its path from its CMake target folder on, or a static archive's member as
# `libx.a:member.o`) and a section name; anything else is skipped with a warning. The script is
# written only when its text changes, so that an unchanged list does not relink.
function(tv_write_start_order list script)
  set(_code "")
  set(_data "")
  if(EXISTS "${list}")
    file(STRINGS "${list}" _lines)
  else()
    set(_lines "")
  endif()
  set(_name "[.](text|rodata)[.][A-Za-z0-9_.$]+")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^[ \t]*(#.*)?$")
      continue()
    elseif(_line MATCHES "^(${_name})$")
      set(_spec "*(${CMAKE_MATCH_1})")
      set(_section "${CMAKE_MATCH_1}")
    # An object's own sections may have the kind's plain name (an object's unnamed constants).
    elseif(_line MATCHES "^([A-Za-z0-9_.+-]+[.]dir/[A-Za-z0-9_./+-]+) (${_name}|[.]rodata)$")
      set(_spec "*/${CMAKE_MATCH_1}(${CMAKE_MATCH_2})")
      set(_section "${CMAKE_MATCH_2}")
    # A static archive's member (`libx.a:member.o`), whose code may be one plain .text.
    elseif(_line MATCHES "^([A-Za-z0-9_+-]+[.]a:[A-Za-z0-9_.+-]+[.]o) (${_name}|[.]text|[.]rodata)$")
      set(_spec "*${CMAKE_MATCH_1}(${CMAKE_MATCH_2})")
      set(_section "${CMAKE_MATCH_2}")
    else()
      message(WARNING "${list}: skipping a line that is not a section: ${_line}")
      continue()
    endif()
    if(_section MATCHES "^[.]text([.]|$)")
      string(APPEND _code "    ${_spec}\n")
    else()
      string(APPEND _data "    ${_spec}\n")
    endif()
  endforeach()
  # The static initialisers and what only they call (.text.startup) all run at start.
  set(_text "/* Generated from ${list} by cmake/start_order.cmake. */\n")
  string(APPEND _text "SECTIONS\n{\n  .text.first_view :\n  {\n    *(.text.startup .text.startup.*)\n${_code}  }\n}\n"
    "INSERT BEFORE .text;\n")
  if(NOT _data STREQUAL "")
    string(APPEND _text "SECTIONS\n{\n  .rodata.first_view :\n  {\n${_data}  }\n}\nINSERT AFTER .rodata;\n")
  endif()
  file(WRITE "${script}.new" "${_text}")
  file(COPY_FILE "${script}.new" "${script}" ONLY_IF_DIFFERENT)
  file(REMOVE "${script}.new")
endfunction()

# tv_start_order(target): links `target` with the start-up layout in optimised configurations.
function(tv_start_order target)
  set(_list ${CMAKE_SOURCE_DIR}/cmake/start-order.txt)
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_start_order.ld)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_list})
  if(NOT EXISTS ${_list})
    message(STATUS "${_list} is missing: ${target} links without its start-up layout")
    return()
  endif()
  tv_write_start_order(${_list} ${_script})
  target_link_options(${target} PRIVATE $<${_tv_optimised_config}:LINKER:-T,${_script}>)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_script})
endfunction()

# `cmake -DLIST=... -DSCRIPT=... -P cmake/start_order.cmake` writes one script (the tests use it).
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tv_write_start_order("${LIST}" "${SCRIPT}")
endif()
