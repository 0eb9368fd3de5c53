# Cross build for 64-bit Arm Linux with Debian's multiarch toolchain
# (g++-aarch64-linux-gnu) against libpython3.13-dev:arm64. There is no
# separate sysroot: Debian puts the arm64 headers and libraries next to the
# native ones, and FindPython takes the target's ABI and headers from
# aarch64-linux-gnu-python3.13-config.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# find_* looks in the multiarch directories of this triplet
# (/usr/lib/aarch64-linux-gnu, /usr/include/aarch64-linux-gnu).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
