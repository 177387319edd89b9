# Cross build for arm64 with Debian's cross compiler and its multiarch libraries
# (scripts/install-cross-deps.sh installs both). Built programs, the tests among them, run
# under qemu-user, which finds the arm64 loader and libraries where multiarch put them.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Searches /usr/lib/aarch64-linux-gnu, where the arm64 libraries and their CMake packages
# are, and never the host's /usr/lib/x86_64-linux-gnu; headers under /usr/include serve
# both architectures.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# The package's architecture; CPack would ask dpkg, which names the build machine's.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
