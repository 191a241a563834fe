# The link half of the folder order (src/drovi/layers.txt): a folder's library links only the
# folders listed before it. drovi_check_layer_links(PREFIX CORE LAYERS...) reads, for each layer
# (lowest first), what the library PREFIX<layer> links (its LINK_LIBRARIES and
# INTERFACE_LINK_LIBRARIES, generator expressions such as $<LINK_ONLY:...> included) and fails
# the configuration (one error per link) when it names the library of a folder that does not
# lie below, or CORE (which links every folder). Names that are no folder's library (compiler
# options, third-party headers) are not read.
#
# Called once every target exists (src/drovi/CMakeLists.txt defers the call to the end of the
# top-level directory), so a link added anywhere in the tree is seen.
function(drovi_check_layer_links prefix core)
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
      string(REGEX MATCHALL "${prefix}[A-Za-z0-9_]+" names "${item}")
      foreach(name IN LISTS names)
        string(LENGTH "${prefix}" start)
        string(SUBSTRING "${name}" ${start} -1 folder)
        if(name STREQUAL core OR (folder IN_LIST layers AND NOT folder IN_LIST below AND NOT folder STREQUAL layer))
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
