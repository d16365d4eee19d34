# Cross build for the AArch64 board with Debian's cross toolchain, against
# the arm64 multiarch -dev packages (scripts/deps.sh cross).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 packages install into the host's own tree, under multiarch
# directories; the host's x86-64 libraries must never be picked up.
set(CMAKE_FIND_ROOT_PATH /usr/lib/aarch64-linux-gnu /usr/include/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# No binfmt registration on the build machines: ctest and test discovery call
# the emulator explicitly; -L / lets it find the arm64 loader and libraries.
#
# qemu-user forwards only the ioctls it knows to the host kernel, and V4L2's
# are not among them (it answers ENOSYS), so a test that sends a V4L2 request
# to a real descriptor cannot pass under emulation. Such tests are left out
# here, by GoogleTest name: the filter reaches every test binary through the
# emulator's environment, so they are neither discovered nor run. It sees the
# name without the room prefix ctest adds ("Model.X" is ctest's
# "model.Model.X"). The real kernel path is what the AArch64 VM test covers.
# The stream server's throughput figures (a viewer's share of the put rate, a
# slow viewer's frame age, memory after heavy viewers) need the real machine's
# speed: user-mode emulation runs the encoder many times slower. The native
# builds check them.
set(TAVREL_EMULATION_EXCLUDE
    "Model.OtherPathsAndDescriptorsPassThrough"
    "Stream.SlowViewerGetsCurrentFramesAndStaysWhileItReads"
    "Stream.DefaultViewerKeepsThePutRateBesideCostlyViewers"
    "Stream.MemoryAndThreadsComeBackAfterHeavyViewersLeave"
    CACHE STRING "GoogleTest names (or patterns) not run under qemu-aarch64-static")
# By its full path, as tests that start a program under it spawn it directly.
find_program(TAVREL_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVREL_QEMU_AARCH64};-L;/)
if(TAVREL_EMULATION_EXCLUDE)
  string(REPLACE ";" ":" _tavrel_exclude "${TAVREL_EMULATION_EXCLUDE}")
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E GTEST_FILTER=-${_tavrel_exclude})
endif()
