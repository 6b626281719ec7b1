# "cmake --install" of a build into a fresh prefix puts vell, its man page (when the build made
# one) and both shells' completion scripts where the system looks for them, each as vell itself
# makes it.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty dir to be> -DMAN_PAGE=ON|OFF -P check_install.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}): ${said}")
endif()

set(problems "")
set(vell ${PREFIX}/bin/vell)
if(NOT EXISTS ${vell})
  message(FATAL_ERROR "no ${vell} after the install")
endif()

# Each script as the installed vell prints it.
foreach(pair IN ITEMS "bash=share/bash-completion/completions/vell" "zsh=share/zsh/site-functions/_vell")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 shell)
  list(GET pair 1 path)
  execute_process(COMMAND ${vell} completion ${shell} OUTPUT_VARIABLE expected TIMEOUT 60)
  if(NOT EXISTS ${PREFIX}/${path})
    string(APPEND problems "no ${path}\n")
  else()
    file(READ ${PREFIX}/${path} installed)
    if(NOT installed STREQUAL expected OR expected STREQUAL "")
      string(APPEND problems "${path} is not what 'vell completion ${shell}' prints\n")
    endif()
  endif()
endforeach()

# The man page holds the usage line of every command that the help lists.
set(man ${PREFIX}/share/man/man1/vell.1)
if(MAN_PAGE)
  if(NOT EXISTS ${man})
    string(APPEND problems "no share/man/man1/vell.1\n")
  else()
    file(READ ${man} page)
    # The text a reader sees: no font changes, a plain hyphen for roff's "\-".
    string(REGEX REPLACE "\\\\f[BIRP]" "" page "${page}")
    string(REPLACE "\\-" "-" page "${page}")
    execute_process(COMMAND ${vell} --help OUTPUT_VARIABLE help TIMEOUT 60)
    string(REGEX MATCHALL "\n  vell [^\n]*" lines "${help}")
    list(LENGTH lines count)
    if(count LESS 10)
      string(APPEND problems "vell --help lists only ${count} commands\n")
    endif()
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      # The usage ends where the two spaces before its summary begin.
      string(REGEX REPLACE "  .*$" "" usage "${line}")
      string(FIND "${page}" "${usage}" at)
      if(at EQUAL -1)
        string(APPEND problems "the man page does not show '${usage}'\n")
      endif()
    endforeach()
  endif()
elseif(EXISTS ${man})
  string(APPEND problems "a man page was installed by a build that made none\n")
endif()

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
file(REMOVE_RECURSE ${PREFIX})
