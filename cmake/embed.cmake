# drovi_embed_files(TARGET NAME FILES...) compiles data files into TARGET: a generated source
# defines `std::string_view drovi::embedded::data_<stem>()` for each file (stem with
# non-identifier characters as underscores), and the header drovi/embedded/<NAME>.h declares
# them.
function(drovi_embed_files target name)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(header "${out_dir}/drovi/embedded/${name}.h")
  set(source "${out_dir}/${name}_embedded.cpp")
  add_custom_command(
    OUTPUT "${header}" "${source}"
    COMMAND "${CMAKE_COMMAND}" -DNAME=${name} -DHEADER=${header} -DSOURCE=${source}
            "-DFILES=${ARGN}" -P "${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake"
    VERBATIM
    DEPENDS ${ARGN} "${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake"
    COMMENT "Embedding the ${name} files")
  # The generated files belong to an object library of their own that links nothing, so that
  # making them waits for no other target (a custom command of the folder's library would wait
  # for every library that one links); the folder's library takes its object. `drovi_embedded`
  # makes every generated header (scripts/check-each-file needs only them).
  add_library(drovi_embedded_${name} OBJECT "${source}")
  target_link_libraries(drovi_embedded_${name} PRIVATE drovi_options)
  target_include_directories(drovi_embedded_${name} PRIVATE "${out_dir}")
  set_target_properties(drovi_embedded_${name} PROPERTIES UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:drovi_embedded_${name}>)
  target_include_directories(${target} PUBLIC "${out_dir}")
  add_dependencies(${target} drovi_embedded_${name})
  if(NOT TARGET drovi_embedded)
    add_custom_target(drovi_embedded)
  endif()
  add_dependencies(drovi_embedded drovi_embedded_${name})
endfunction()
