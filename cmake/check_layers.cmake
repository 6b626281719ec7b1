# Refuses an include that points up the layer order (README, "Layout"): each folder of src/ is a
# layer and may include headers of its own layer and of those below it, never of one above. A test
# folder named after a layer is held to the same rule; the test folders that span layers
# (common, sync_noop, reliability, helpers, wine) are not.
#
# Run as a script by the build (target layer_order) and by scripts/check-layers.sh:
#   cmake -DSOURCE_DIR=<repository> -P cmake/check_layers.cmake
# It prints every offending include with its file and line, and fails when there is one.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: set SOURCE_DIR to the repository")
endif()

# Bottom to top.
set(layers platform common/vellery common/git common/sync common/tracked vell)
# The test folder of each layer, in the same order.
set(test_folders platform vellery git sync store vell)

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
# `strict`: an include of a file under src/ that belongs to no layer is refused too.
function(check_folder dir own own_name strict)
  file(GLOB files "${dir}/*.hpp" "${dir}/*.cpp" "${dir}/*.h")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
      layer_rank("${header}" rank)
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
      if(rank GREATER own)
        list(GET layers ${rank} target)
        list(APPEND problems "${shown}: includes \"${header}\" of layer ${target}, above ${own_name}")
      elseif(rank EQUAL -1 AND strict AND EXISTS "${SOURCE_DIR}/src/${header}")
        list(APPEND problems "${shown}: includes \"${header}\", which is in no layer")
      endif()
    endforeach()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

set(rank 0)
foreach(layer IN LISTS layers)
  check_folder("${SOURCE_DIR}/src/${layer}" ${rank} ${layer} TRUE)
  list(GET test_folders ${rank} folder)
  check_folder("${SOURCE_DIR}/tests/${folder}" ${rank} "tests/${folder} (${layer})" FALSE)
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
  message(FATAL_ERROR "Includes against the layer order "
                      "(platform <- common/vellery <- common/git <- common/sync <- common/tracked "
                      "<- vell):\n  ${text}")
endif()
