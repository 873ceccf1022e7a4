# Cross toolchain: 64-bit Windows with clang and lld against the mingw-w64 runtime of the gcc
# cross toolchain (its headers, libstdc++ and winpthread), emitting CodeView debug information
# and a PDB next to each binary, which WinDbg and Visual Studio read. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_RC_COMPILER ${triple}-windres)

# clang finds the mingw-w64 headers but not the C++ library of gcc's posix-thread cross build.
execute_process(COMMAND ${triple}-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(gccdir ${libgcc} DIRECTORY)
set(cxxinc "-nostdinc++ -isystem ${gccdir}/include/c++ -isystem ${gccdir}/include/c++/${triple} -isystem ${gccdir}/include/c++/backward")
# mingw-w64 declares the COM methods nothrow in STDMETHOD but not in STDMETHODIMP, which clang
# would report on every override and every definition out of its class.
# gcc's libstdc++ for mingw keeps its thread-local variables (std::call_once's) in emulated TLS.
set(CMAKE_CXX_FLAGS_INIT "${cxxinc} -gcodeview -femulated-tls -Wno-microsoft-exception-spec -Wno-missing-exception-spec")
set(CMAKE_C_FLAGS_INIT "-gcodeview -femulated-tls")
# The debug directory names the PDB without the build path, as MSVC release builds do with
# /pdbaltpath:%_PDB%, so that a debugger finds it beside the binary or on its symbol path.
set(link "-fuse-ld=lld -L${gccdir} -Wl,--pdb= -Wl,-Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link}")
# gcc's posix thread model lives in winpthread, which gcc's driver adds and clang's does not.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lwinpthread" CACHE STRING "")
# lld's mingw driver has no --push-state, which CMake would use for a whole archive after asking
# the system's GNU linker.
set(CMAKE_LINKER ld.lld)
set(_CMAKE_LINKER_PUSHPOP_STATE_SUPPORTED FALSE CACHE INTERNAL "")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
