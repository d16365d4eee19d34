# The libraries tavrel's targets link, as imported targets under tavrel::.
# Included by the build and by the installed tavrelConfig.cmake, so a
# consumer finds them the same way the build did. Reads TAVREL_REAL_CUDA and
# TAVREL_REAL_CSCORE; leaves what could not be found in TAVREL_MISSING.
include(CMakeFindDependencyMacro)
set(TAVREL_MISSING "")

# A library found by name, with its headers when asked: Debian's OpenCV -dev
# packages ship no CMake or pkg-config file, libturbojpeg0-dev no CMake file.
function(_tavrel_import target library)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "HEADER;SUFFIX;HINT" "")
  if(TARGET tavrel::${target})
    return()
  endif()
  string(TOUPPER "TAVREL_${target}" var)
  find_library(${var}_LIBRARY ${library})
  set(found ${${var}_LIBRARY})
  if(arg_HEADER)
    find_path(${var}_INCLUDE_DIR ${arg_HEADER} PATH_SUFFIXES ${arg_SUFFIX})
    if(NOT ${var}_INCLUDE_DIR)
      set(found "")
    endif()
  endif()
  if(NOT found)
    set(TAVREL_MISSING "${TAVREL_MISSING} ${library} (${arg_HINT})" PARENT_SCOPE)
    return()
  endif()
  add_library(tavrel::${target} UNKNOWN IMPORTED)
  set_target_properties(tavrel::${target} PROPERTIES IMPORTED_LOCATION "${${var}_LIBRARY}")
  if(arg_HEADER)
    set_target_properties(tavrel::${target} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${${var}_INCLUDE_DIR}")
  endif()
endfunction()

# In the installed config a missing package makes find_package(tavrel) fail
# with the package's name; in the build it stops the configuration.
macro(_tavrel_find_package name)
  if(CMAKE_FIND_PACKAGE_NAME)
    find_package(${name} ${ARGN} QUIET)
  else()
    find_package(${name} ${ARGN} REQUIRED)
  endif()
  if(NOT ${name}_FOUND)
    string(APPEND TAVREL_MISSING " ${name}")
  endif()
endmacro()

_tavrel_find_package(Threads)
_tavrel_import(opencv_core opencv_core HEADER opencv2/core.hpp SUFFIX opencv4
               HINT "libopencv-core-dev")

if(TAVREL_REAL_CUDA)
  _tavrel_find_package(CUDAToolkit)
endif()

if(TAVREL_REAL_CSCORE)
  # WPILib's install puts each library's headers in a folder of its own under
  # include/; point CMAKE_PREFIX_PATH at it.
  set(_tavrel_wpilib_hint "WPILib's install, on CMAKE_PREFIX_PATH; or build with -DTAVREL_REAL_CSCORE=OFF")
  _tavrel_import(wpilib_cameraserver cameraserver HEADER cameraserver/CameraServer.h
                 SUFFIX cameraserver HINT "${_tavrel_wpilib_hint}")
  _tavrel_import(wpilib_cscore cscore HEADER cscore_cv.h SUFFIX cscore HINT "${_tavrel_wpilib_hint}")
  _tavrel_import(wpilib_wpiutil wpiutil HEADER wpi SUFFIX wpiutil HINT "${_tavrel_wpilib_hint}")
else()
  # The stand-in stream library's own links (it is a static archive).
  _tavrel_import(turbojpeg turbojpeg HEADER turbojpeg.h HINT "libturbojpeg0-dev")
  # Scaling for viewers that ask for another resolution.
  _tavrel_import(opencv_imgproc opencv_imgproc HINT "libopencv-imgproc-dev")
  # The H.264 output (off unless TAVREL_H264_RTP is set; linked either way).
  _tavrel_import(avcodec avcodec HEADER libavcodec/avcodec.h HINT "libavcodec-dev")
  _tavrel_import(avutil avutil HEADER libavutil/frame.h HINT "libavutil-dev")
endif()
