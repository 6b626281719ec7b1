# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, which
# std::thread and std::mutex need). The runtime is linked statically, so the executables run on
# a bare Windows, or under Wine, without any compiler DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELL_MINGW_TRIPLE}-windres)

# Libraries and packages come from the target's own tree only; /usr/include and /usr/lib hold
# Linux builds. Header-only dependencies are given their own include directories by the project.
set(CMAKE_FIND_ROOT_PATH /usr/${VELL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# g++ 12 in C++23 mode emits std::type_info::operator== inline in every object that compares
# types, while mingw's static libstdc++ also defines it out of line; the two are the same code.
# The Linux build still reports any duplicate definition of the project's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
