# Refuses an include that points up the layer order (README, "Layout"): each folder of src/ is a
# layer and may include headers of its own layer and of those below it, never of one above. A test
# folder named after a layer is held to the same rule; the test folders that span layers
# (common, sync_noop, reliability, helpers, wine) are not.
#
# Refuses as well a link between the layers' libraries that is not exactly what the includes ask
# for: a library links the library of every other layer whose headers its folder includes, and no
# other, unless `allowed_links` below names the link and the README says why. A link nobody needs
# would hide the next include that reaches around the order.
#
# Run as a script by the build (target layer_order), which hands over what each layer's library
# links:
#   cmake -DSOURCE_DIR=<repository> -DLINKS_vell_git=vell_platform,... -P cmake/check_layers.cmake
# It prints every offending include with its file and line, and every offending link, and fails
# when there is one.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: set SOURCE_DIR to the repository")
endif()

# Bottom to top.
set(layers platform common/vellery common/git common/sync common/tracked vell)
# The test folder of each layer, in the same order.
set(test_folders platform vellery git sync tracked vell)
# The library of each layer, in the same order.
set(layer_targets vell_platform vell_vellery vell_git vell_sync vell_tracked vell_cli)
# Links that no include needs but that stay, each as "library>library"; the README says why.
set(allowed_links "")

# The rank of the layer that `header` (a path as written in an include) belongs to, or -1 when
# it names no header of src/.
function(layer_rank header out)
  set(rank -1)
  set(index 0)
  foreach(layer IN LISTS layers)
    string(LENGTH "${layer}/" prefix_length)
    string(SUBSTRING "${header}" 0 ${prefix_length} prefix)
    if(prefix STREQUAL "${layer}/" AND EXISTS "${SOURCE_DIR}/src/${header}")
      string(SUBSTRING "${header}" ${prefix_length} -1 rest)
      # The layer's own file, not one of a deeper folder that happens to share the prefix.
      if(NOT rest MATCHES "/")
        set(rank ${index})
      endif()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

set(problems "")

# Checks every quoted include of the files directly in `dir` against the layer of rank `own`.
# `strict`: an include of a file under src/ that belongs to no layer is refused too. `reached`
# receives the ranks of the other layers whose headers the folder includes.
function(check_folder dir own own_name strict reached)
  set(ranks "")
  file(GLOB files "${dir}/*.hpp" "${dir}/*.cpp" "${dir}/*.h")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
      layer_rank("${header}" rank)
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
      if(rank GREATER -1 AND NOT rank EQUAL own)
        list(APPEND ranks ${rank})
      endif()
      if(rank GREATER own)
        list(GET layers ${rank} target)
        list(APPEND problems "${shown}: includes \"${header}\" of layer ${target}, above ${own_name}")
      elseif(rank EQUAL -1 AND strict AND EXISTS "${SOURCE_DIR}/src/${header}")
        list(APPEND problems "${shown}: includes \"${header}\", which is in no layer")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES ranks)
  set(${reached} "${ranks}" PARENT_SCOPE)
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

# Compares what the library of the layer of rank `own` links (LINKS_<library>, separated by
# commas) with the ranks of the layers its folder includes.
function(check_links own included)
  list(GET layer_targets ${own} library)
  list(GET layers ${own} layer)
  if(NOT DEFINED LINKS_${library})
    list(APPEND problems "${library}: what it links was not handed to the check (LINKS_${library})")
    set(problems "${problems}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "," ";" linked "${LINKS_${library}}")
  set(linked_ranks "")
  foreach(item IN LISTS linked)
    list(FIND layer_targets "${item}" rank)
    if(rank EQUAL -1)
      continue()  # not a layer's library: a package, the warnings
    endif()
    list(APPEND linked_ranks ${rank})
    if(NOT rank IN_LIST included AND NOT "${library}>${item}" IN_LIST allowed_links)
      list(APPEND problems "${library} links ${item}, which no include of src/${layer} needs")
    endif()
  endforeach()
  foreach(rank IN LISTS included)
    if(NOT rank IN_LIST linked_ranks)
      list(GET layer_targets ${rank} needed)
      list(GET layers ${rank} other)
      list(APPEND problems
           "src/${layer} includes headers of ${other}, but ${library} does not link ${needed}")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

set(rank 0)
foreach(layer IN LISTS layers)
  check_folder("${SOURCE_DIR}/src/${layer}" ${rank} ${layer} TRUE included)
  check_links(${rank} "${included}")
  list(GET test_folders ${rank} folder)
  check_folder("${SOURCE_DIR}/tests/${folder}" ${rank} "tests/${folder} (${layer})" FALSE unused)
  math(EXPR rank "${rank} + 1")
endforeach()

# A folder under src/ that is no layer would escape the check altogether.
file(GLOB_RECURSE all_sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.cpp"
     "${SOURCE_DIR}/src/*.hpp")
foreach(source IN LISTS all_sources)
  get_filename_component(folder "${source}" DIRECTORY)
  if(NOT folder IN_LIST layers)
    list(APPEND problems "src/${source}: its folder ${folder} is no layer")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Includes or links against the layer order "
                      "(platform <- common/vellery <- common/git <- common/sync <- common/tracked "
                      "<- vell):\n  ${text}")
endif()
