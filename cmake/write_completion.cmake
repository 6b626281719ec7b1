# Writes the completion script of one shell, as vell prints it, into a file: the build's way of
# running "vell completion SHELL > OUT" on every platform without a shell's redirection.
#   cmake -DVELL=<vell> -DSHELL_NAME=bash|zsh -DOUT=<file> -P cmake/write_completion.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${VELL} completion ${SHELL_NAME} OUTPUT_FILE ${OUT}.part
                RESULT_VARIABLE status ERROR_VARIABLE said TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "vell completion ${SHELL_NAME} failed (${status}): ${said}")
endif()
# Renamed only once whole, so that a failed run leaves no half a script for the install.
file(RENAME ${OUT}.part ${OUT})
