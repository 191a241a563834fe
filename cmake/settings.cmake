# One INTERFACE target carries the compiler settings of every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_library(drovi_options INTERFACE)
target_compile_options(drovi_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(DROVI_WERROR)
  target_compile_options(drovi_options INTERFACE -Werror)
endif()
if(DROVI_SANITIZE)
  target_compile_options(drovi_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(drovi_options INTERFACE -fsanitize=address,undefined)
endif()
