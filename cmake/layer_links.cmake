# The link half of the folder order (src/drovi/layers.txt): a folder's library links only the
# folders listed before it. drovi_check_layer_links(PREFIX ABOVE LAYERS...) reads, for each layer
# (lowest first), what the library PREFIX<layer> links (its LINK_LIBRARIES and
# INTERFACE_LINK_LIBRARIES) and fails the configuration (one error per link) when it names the
# library of a folder that does not lie below, or one of ABOVE (a list: the whole library, which
# links every folder, and the programs' own libraries, which lie above them all). A link is
# followed through every target that is no folder's library: an ALIAS is read as the target it
# names, and any other library (INTERFACE, STATIC, OBJECT, SHARED, imported) as the libraries it
# links in turn, so a link by way of one is seen. A library named by its file (libNAME.a, a
# path to it, -lNAME) is read as the target NAME. Generator expressions are read where their
# text holds the names they yield ($<LINK_ONLY:...>, $<BUILD_INTERFACE:...>, a condition such as
# $<$<CONFIG:Debug>:...>); one that makes its names at generation ($<LOWER_CASE:...>,
# $<TARGET_PROPERTY:...>, $<GENEX_EVAL:...>) cannot be read now and is refused. Names that lead
# to no folder's library (compiler options, third-party headers) are not refused.
#
# Called once every target exists (src/drovi/CMakeLists.txt defers the call to the end of the
# top-level directory), so a link added anywhere in the tree is seen.

# The folder whose library NAME is (PREFIX<folder> with <folder> one of LAYERS), or "".
function(drovi_layer_folder out prefix layers name)
  set(folder "")
  string(FIND "${name}" "${prefix}" at)
  if(at EQUAL 0)
    string(LENGTH "${prefix}" start)
    string(SUBSTRING "${name}" ${start} -1 rest)
    if(rest IN_LIST layers)
      set(folder "${rest}")
    endif()
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# The generator expressions of ITEM that cannot be read before generation ("$<NAME", each once).
function(drovi_layer_unreadable_genex out item)
  # The generator expressions whose text holds the names they yield, and those that only test.
  set(readable
      LINK_ONLY BUILD_INTERFACE BUILD_LOCAL_INTERFACE INSTALL_INTERFACE COMPILE_ONLY LINK_LIBRARY
      LINK_GROUP DEVICE_LINK HOST_LINK TARGET_NAME_IF_EXISTS TARGET_OBJECTS TARGET_FILE
      TARGET_LINKER_FILE TARGET_EXISTS IF 0 1 BOOL AND OR NOT STREQUAL EQUAL IN_LIST VERSION_LESS
      VERSION_GREATER VERSION_EQUAL VERSION_LESS_EQUAL VERSION_GREATER_EQUAL CONFIG PLATFORM_ID
      C_COMPILER_ID CXX_COMPILER_ID C_COMPILER_VERSION CXX_COMPILER_VERSION COMPILE_LANGUAGE
      LINK_LANGUAGE COMPILE_LANG_AND_ID LINK_LANG_AND_ID)
  set(unreadable "")
  string(REGEX MATCHALL "\\$<[^:>$]*" openings "${item}")
  foreach(opening IN LISTS openings)
    string(SUBSTRING "${opening}" 2 -1 name)
    # "$<$<..." is a condition: its own opening is read on its own.
    if(NOT name STREQUAL "" AND NOT name IN_LIST readable)
      list(APPEND unreadable "${opening}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES unreadable)
  set(${out} "${unreadable}" PARENT_SCOPE)
endfunction()

# The names a link item leads to: the item itself, and, through ALIAS targets and libraries
# that are neither a folder's library nor one of ABOVE, what those link. VISITED guards against
# a cycle. UNREADABLE gathers the generator expressions met on the way that cannot be read.
function(drovi_layer_link_names out unreadable_out prefix above layers item visited)
  set(names "")
  drovi_layer_unreadable_genex(unreadable "${item}")
  string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" words "${item}")
  foreach(word IN LISTS words)
    # A library named by its file: -lNAME, libNAME.a, libNAME.so (a path's last part).
    if(NOT TARGET "${word}")
      set(file_named "")
      if(word MATCHES "^lib(.+)\\.(a|so)$")
        set(file_named "${CMAKE_MATCH_1}")
      elseif(word MATCHES "^-l(.+)$")
        set(file_named "${CMAKE_MATCH_1}")
      endif()
      if(TARGET "${file_named}")
        set(word "${file_named}")
      endif()
    endif()
    if(NOT TARGET "${word}" OR word IN_LIST visited)
      continue()
    endif()
    list(APPEND visited "${word}")
    set(name "${word}")
    get_target_property(aliased "${word}" ALIASED_TARGET)
    if(aliased)
      set(name "${aliased}")
    endif()
    list(APPEND names "${name}")
    drovi_layer_folder(folder "${prefix}" "${layers}" "${name}")
    if(NOT folder STREQUAL "" OR name IN_LIST above)
      continue()
    endif()
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(inner "${name}" ${property})
      if(inner)
        foreach(next IN LISTS inner)
          drovi_layer_link_names(more more_unreadable "${prefix}" "${above}" "${layers}" "${next}" "${visited}")
          list(APPEND names ${more})
          list(APPEND unreadable ${more_unreadable})
        endforeach()
      endif()
    endforeach()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
  set(${unreadable_out} "${unreadable}" PARENT_SCOPE)
endfunction()

function(drovi_check_layer_links prefix above)
  set(layers ${ARGN})
  set(below "")
  foreach(layer IN LISTS layers)
    set(target "${prefix}${layer}")
    if(NOT TARGET "${target}")
      message(SEND_ERROR "${target}: the library of the folder ${layer} is missing")
      continue()
    endif()
    set(linked "")
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items "${target}" ${property})
      if(items)
        list(APPEND linked ${items})
      endif()
    endforeach()
    set(refused "")
    set(unreadable "")
    foreach(item IN LISTS linked)
      drovi_layer_link_names(names item_unreadable "${prefix}" "${above}" "${layers}" "${item}" "")
      list(APPEND unreadable ${item_unreadable})
      foreach(name IN LISTS names)
        drovi_layer_folder(folder "${prefix}" "${layers}" "${name}")
        if(name IN_LIST above OR (NOT folder STREQUAL "" AND NOT folder IN_LIST below AND NOT folder STREQUAL layer))
          list(APPEND refused "${name}")
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES refused)
    foreach(name IN LISTS refused)
      message(SEND_ERROR "${target} links ${name}, which does not lie below the folder ${layer} in layers.txt")
    endforeach()
    list(REMOVE_DUPLICATES unreadable)
    foreach(opening IN LISTS unreadable)
      message(SEND_ERROR "${target} links through ${opening}:...>, a generator expression whose names are made only at generation, so the folder order cannot be checked: name the library itself")
    endforeach()
    list(APPEND below "${layer}")
  endforeach()
endfunction()
