# The installed CMake package (find_package(tavrel CONFIG)) and tavrel.pc.
include(CMakePackageConfigHelpers)

set(TAVREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrel)
install(EXPORT tavrelTargets NAMESPACE tavrel:: DESTINATION ${TAVREL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/tavrelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tavrelConfig.cmake INSTALL_DESTINATION ${TAVREL_CMAKE_DIR})
# 0.x: a minor release may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tavrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavrelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tavrelConfigVersion.cmake
              cmake/tavrelDependencies.cmake
        DESTINATION ${TAVREL_CMAKE_DIR} COMPONENT dev)

# pkg-config: the archives are static, so Libs names everything they need.
# The prefix is relative to the file, so the tree can be installed anywhere.
set(pc_libs "-ltavrel_capture -ltavrel_cameraserver")
set(pc_cflags "-I\${includedir}/tavrel")
set(pc_dirs "")
if(TAVREL_REAL_CSCORE)
  foreach(t cameraserver cscore wpiutil)
    string(TOUPPER ${t} u)
    list(APPEND pc_dirs "${TAVREL_WPILIB_${u}_INCLUDE_DIR}")
    get_filename_component(d "${TAVREL_WPILIB_${u}_LIBRARY}" DIRECTORY)
    string(APPEND pc_libs " -L${d} -l${t}")
  endforeach()
else()
  string(APPEND pc_libs " -lturbojpeg -lopencv_imgproc -lavcodec -lavutil")
endif()
if(TAVREL_REAL_CUDA)
  list(APPEND pc_dirs ${CUDAToolkit_INCLUDE_DIRS})
  string(APPEND pc_libs " -L${CUDAToolkit_LIBRARY_DIR} -lcudart")
else()
  string(APPEND pc_libs " -ltavrel_cudart")
endif()
list(APPEND pc_dirs "${TAVREL_OPENCV_CORE_INCLUDE_DIR}")
string(APPEND pc_libs " -lopencv_core -pthread")
list(REMOVE_DUPLICATES pc_dirs)
foreach(d ${pc_dirs})
  if(NOT d MATCHES "^/usr/include/?$")
    string(APPEND pc_cflags " -I${d}")
  endif()
endforeach()
set(TAVREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_prefix /${TAVREL_PC_DIR} /)
string(REGEX REPLACE "/$" "" pc_prefix "\${pcfiledir}/${pc_prefix}")
configure_file(cmake/tavrel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tavrel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavrel.pc DESTINATION ${TAVREL_PC_DIR} COMPONENT dev)
