# Dependencies of the Windows cross build. Debian ships them for Linux only: the JSON library is
# header-only and GoogleTest is built here from its sources.

# The JSON headers get an include directory of their own: adding /usr/include to the cross
# compiler's path would pull in Linux system headers in place of mingw-w64's.
find_path(VELL_JSON_HEADERS nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(json_include ${CMAKE_BINARY_DIR}/deps/json/include)
file(MAKE_DIRECTORY ${json_include})
file(CREATE_LINK ${VELL_JSON_HEADERS}/nlohmann ${json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${json_include})

if(VELL_BUILD_TESTS)
  set(VELL_GOOGLETEST_SOURCE /usr/src/googletest/googletest
      CACHE PATH "GoogleTest sources for the Windows build")
  if(NOT EXISTS ${VELL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${VELL_GOOGLETEST_SOURCE}")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VELL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/deps/googletest EXCLUDE_FROM_ALL)
endif()
