# One INTERFACE target carries the compiler settings of every target of the project.
# ccache, when present, with the two allowances it needs to cache files compiled with a
# precompiled header (the library and the test programs use one): it cannot see macros
# defined in the header, nor whether the header reads the time.
# DROVI_CCACHE=OFF compiles without it (scripts/check-each-file does, since a syntax check
# leaves nothing to cache), and so does a launcher named on the command line, even an empty
# one: the project never overrides what the user chose.
option(DROVI_CCACHE "Compile through ccache when it is installed" ON)
if(DROVI_CCACHE AND NOT DEFINED CACHE{CMAKE_CXX_COMPILER_LAUNCHER} AND NOT DEFINED CACHE{CMAKE_C_COMPILER_LAUNCHER})
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(drovi_ccache "${CMAKE_COMMAND}" -E env "CCACHE_SLOPPINESS=pch_defines,time_macros" "${CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER ${drovi_ccache})
    set(CMAKE_C_COMPILER_LAUNCHER ${drovi_ccache})
  endif()
endif()

add_library(drovi_options INTERFACE)
# lld links the large debug programs (a hundred megabytes and more with the sanitizers) with
# about a third less processor time than gold, and gold with half that of the default linker;
# the first of them present is used.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld DROVI_HAVE_LLD)
if(DROVI_HAVE_LLD)
  target_link_options(drovi_options INTERFACE -fuse-ld=lld)
else()
  check_linker_flag(CXX -fuse-ld=gold DROVI_HAVE_GOLD)
  if(DROVI_HAVE_GOLD)
    target_link_options(drovi_options INTERFACE -fuse-ld=gold)
  endif()
endif()
target_compile_options(drovi_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# clang writes the time into a precompiled header unless told not to, and ccache then never
# finds a file compiled with it again.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(drovi_options INTERFACE "SHELL:-Xclang -fno-pch-timestamp")
endif()
# The library is compiled in batches of files, and GCC takes a file-local type used by a class
# of the same file for one from another file of the batch.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(drovi_options INTERFACE -Wno-subobject-linkage)
endif()
if(DROVI_WERROR)
  target_compile_options(drovi_options INTERFACE -Werror)
endif()
if(DROVI_SANITIZE)
  target_compile_options(drovi_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # Linked as fixed-address (not position-independent) programs: the sanitizers give every
  # global and every check a record that holds addresses, over a million in a test program,
  # and a position-independent program rewrites each of them in memory at every start. That
  # was about a third of the time of each run of the program and of each test process.
  target_link_options(drovi_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()

# drovi_gcc_string_false_positives(DIRECTORY FILES...): GCC 12, at -O2 and above, reports
# copies out of bounds (-Wstringop-overflow, -Warray-bounds, -Wrestrict) and reads of
# uninitialised members (-Wmaybe-uninitialized) inside libstdc++'s own std::string code
# (char_traits::copy, basic_string's moves and replace) once it has inlined a string built
# in the files named: sizes above 2^63 that no string can have, in code clang, the sanitizers
# and GCC at -O0 find sound. These are the known false positives of that version's bounds
# analysis. For GCC only, the files named (and only they) are compiled without those four
# warnings, each on its own outside its unity batch.
function(drovi_gcc_string_false_positives directory)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(file IN LISTS ARGN)
      set_source_files_properties("${directory}/${file}" PROPERTIES COMPILE_OPTIONS
        "-Wno-stringop-overflow;-Wno-array-bounds;-Wno-restrict;-Wno-maybe-uninitialized")
    endforeach()
  endif()
endfunction()
