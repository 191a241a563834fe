# One INTERFACE target carries the compiler settings of every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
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
