# The dashboard page: web/assemble.mjs (node) assembles web/page/ into one document and writes a
# source that compiles it, and the library files the page loads from web/node_modules, into
# the library (the files go in by the assembler's .incbin: no compile time for their size).
# Editing anything under web/page/ (adding a file too), the lock file or an installed library
# rebuilds it.
set(DROVI_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
find_program(DROVI_NODE node)
if(NOT DROVI_NODE)
  message(FATAL_ERROR "node is missing; the dashboard page is assembled with it. Run scripts/install-deps.")
endif()
if(NOT EXISTS "${DROVI_WEB_DIR}/node_modules/three/package.json")
  message(FATAL_ERROR "web/node_modules is missing; it holds the dashboard page's libraries. "
                      "Run scripts/install-deps (it runs npm ci in web/).")
endif()

function(drovi_embed_web_page target)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/web_page")
  set(source "${out_dir}/viewer_page_data.cpp")
  file(GLOB page_files CONFIGURE_DEPENDS
       "${DROVI_WEB_DIR}/page/*.html" "${DROVI_WEB_DIR}/page/css/*.css" "${DROVI_WEB_DIR}/page/js/*.js")
  add_custom_command(
    OUTPUT "${source}"
    COMMAND "${DROVI_NODE}" "${DROVI_WEB_DIR}/assemble.mjs" --embed "${out_dir}"
    DEPENDS "${DROVI_WEB_DIR}/assemble.mjs" "${DROVI_WEB_DIR}/package-lock.json" ${page_files}
    DEPFILE "${out_dir}/viewer_page.d"
    COMMENT "Assembling the dashboard page"
    VERBATIM)
  target_sources(${target} PRIVATE "${source}")
  # Data only: compiled on its own, without the target's precompiled header.
  set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()
