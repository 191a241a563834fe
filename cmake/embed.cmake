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
  target_sources(${target} PRIVATE "${source}")
  # Data only: compiled on its own, without the target's precompiled header.
  set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()
