# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model:
# the win32 model's libstdc++ lacks std::mutex and std::thread in g++ 12).
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
#     -DLR_MINGW_DEPS=<prefix with expat and GoogleTest built for MinGW>
#
# scripts/windows-build prepares that prefix (expat from Debian's source
# package, GoogleTest from /usr/src/googletest) and runs this. Boost is used
# header-only, from Debian's own headers (see toolchain-mingw-boost/).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT LR_MINGW_DEPS AND DEFINED ENV{LR_MINGW_DEPS})
  set(LR_MINGW_DEPS "$ENV{LR_MINGW_DEPS}")
endif()
set(LR_MINGW_DEPS "${LR_MINGW_DEPS}" CACHE PATH "Prefix of the MinGW builds of expat and GoogleTest")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LR_MINGW_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${LR_MINGW_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's Boost config points at /usr/include, which would put the host's C
# headers before MinGW's; a small config exposes the boost directory alone.
set(Boost_DIR "${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-boost" CACHE PATH "" FORCE)

# Everything static, so the exe needs no MinGW DLL (libwinpthread-1.dll,
# libstdc++-6.dll) beside it. expat is a static library: its headers must
# not declare dllimport. It is built with 64-bit byte positions
# (XML_LARGE_SIZE, scripts/windows-deps-build), which its headers must be
# told too: long is 32 bits on Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_C_FLAGS_INIT "-DXML_STATIC -DXML_LARGE_SIZE")
set(CMAKE_CXX_FLAGS_INIT "-DXML_STATIC -DXML_LARGE_SIZE")

# ctest runs the test executables through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# List the GoogleTest cases when ctest runs (inside the Wine prefix that the
# test run boots), not at build time, so the build needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
