# Compiler cache and linker. CI builds a fresh clone in another folder of the same
# machine, so the cache keys must not depend on the absolute source path. The base is the
# repository's root, not the project's: the fuzz build (tests/fuzz) compiles sources from src/ too,
# and their paths outside its own folder made every one of its units miss in a new clone.
get_filename_component(_tv_repository_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_ccache_launcher
      env CCACHE_BASEDIR=${_tv_repository_root} CCACHE_NOHASHDIR=true
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache_launcher})
endif()

# Debug and the other development trees link with mold. Optimised builds link with the system's GNU
# ld instead, for what the executable costs at every start: its default layout gathers each unit's
# start-up code (the static initialisers) and its cold code apart from the rest, where mold 1.10
# leaves them among each unit's other code, so that the hundred initialisers faulted a
# different part of the program in each (measured: 7.3 against 3.8 MB of the application's code
# resident once its first view is drawn); and it packs the relative relocations, which mold 1.10
# writes without the version mark glibc requires (the table falls from 416 to 53 kB).
set(_tv_optimised_config $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options($<$<NOT:${_tv_optimised_config}>:-fuse-ld=mold>)
endif()
add_link_options($<${_tv_optimised_config}:-Wl,-z,pack-relative-relocs>)
# Every function and object in a section of its own, and the unreferenced ones left out: 9 % less
# code, and what the start touches lies closer together (0.3 MB less of the executable resident).
add_compile_options($<${_tv_optimised_config}:-ffunction-sections> $<${_tv_optimised_config}:-fdata-sections>)
add_link_options($<${_tv_optimised_config}:-Wl,--gc-sections>)
# Debug executables carry their line tables compressed: uncompressed, the test executables of one
# tree take gigabytes of disk, and the debugger and the sanitizers read compressed sections.
add_link_options($<$<CONFIG:Debug>:-Wl,--compress-debug-sections=zlib>)

# Static libraries are thin archives: they name their objects instead of copying them (the agent
# application's objects alone are close to a gigabyte with line tables), and the linker reads the
# objects in place.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
