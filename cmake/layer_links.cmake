# The link half of the folder order (src/drovi/layers.txt): a folder's library links only the
# folders listed before it. drovi_check_layer_links(PREFIX ABOVE LAYERS...) reads, for each layer
# (lowest first), what the library PREFIX<layer> links (its LINK_LIBRARIES and
# INTERFACE_LINK_LIBRARIES, generator expressions such as $<LINK_ONLY:...> included) and fails
# the configuration (one error per link) when it names the library of a folder that does not
# lie below, or one of ABOVE (a list: the whole library, which links every folder, and the
# programs' own libraries, which lie above them all). A link is followed through what stands
# for another target: an ALIAS is read as the target it names, and an INTERFACE library that is
# no folder's as the libraries it links in turn, so a link by way of either is seen. Names that
# lead to no folder's library (compiler options, third-party headers) are not refused.
#
# Called once every target exists (src/drovi/CMakeLists.txt defers the call to the end of the
# top-level directory), so a link added anywhere in the tree is seen.

# The names a link item leads to: the item itself, and, through ALIAS targets and INTERFACE
# libraries that are neither a folder's library nor one of ABOVE, what those link. VISITED
# guards against a cycle of interface libraries.
function(drovi_layer_link_names out prefix above layers item visited)
  set(names "")
  string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" words "${item}")
  foreach(word IN LISTS words)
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
    string(LENGTH "${prefix}" start)
    string(SUBSTRING "${name}" 0 ${start} head)
    string(SUBSTRING "${name}" ${start} -1 folder)
    if(head STREQUAL prefix AND folder IN_LIST layers)
      continue()
    endif()
    if(name IN_LIST above)
      continue()
    endif()
    get_target_property(type "${name}" TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(inner "${name}" INTERFACE_LINK_LIBRARIES)
      if(inner)
        foreach(next IN LISTS inner)
          drovi_layer_link_names(more "${prefix}" "${above}" "${layers}" "${next}" "${visited}")
          list(APPEND names ${more})
        endforeach()
      endif()
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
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
    foreach(item IN LISTS linked)
      drovi_layer_link_names(names "${prefix}" "${above}" "${layers}" "${item}" "")
      foreach(name IN LISTS names)
        string(LENGTH "${prefix}" start)
        string(SUBSTRING "${name}" 0 ${start} head)
        string(SUBSTRING "${name}" ${start} -1 folder)
        if(name IN_LIST above OR (head STREQUAL prefix AND folder IN_LIST layers AND NOT folder IN_LIST below AND NOT folder STREQUAL layer))
          list(APPEND refused "${name}")
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES refused)
    foreach(name IN LISTS refused)
      message(SEND_ERROR "${target} links ${name}, which does not lie below the folder ${layer} in layers.txt")
    endforeach()
    list(APPEND below "${layer}")
  endforeach()
endfunction()
