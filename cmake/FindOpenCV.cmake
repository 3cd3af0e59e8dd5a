# Finds the OpenCV 4 modules core and imgcodecs, and imgproc when present,
# where no OpenCV CMake config is installed (Debian's libopencv-core-dev,
# libopencv-imgcodecs-dev and libopencv-imgproc-dev).  Defines the imported
# targets opencv_core, opencv_imgcodecs and opencv_imgproc, named as an
# OpenCV config names them, and OpenCV_FOUND.
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OpenCV_CORE_LIBRARY opencv_core)
find_library(OpenCV_IMGCODECS_LIBRARY opencv_imgcodecs)
find_library(OpenCV_IMGPROC_LIBRARY opencv_imgproc)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCV
  REQUIRED_VARS OpenCV_CORE_LIBRARY OpenCV_IMGCODECS_LIBRARY OpenCV_INCLUDE_DIR)

if(OpenCV_FOUND)
  if(NOT TARGET opencv_core)
    add_library(opencv_core UNKNOWN IMPORTED)
    set_target_properties(opencv_core PROPERTIES
      IMPORTED_LOCATION "${OpenCV_CORE_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}")
  endif()
  if(NOT TARGET opencv_imgcodecs)
    add_library(opencv_imgcodecs UNKNOWN IMPORTED)
    set_target_properties(opencv_imgcodecs PROPERTIES
      IMPORTED_LOCATION "${OpenCV_IMGCODECS_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES opencv_core)
  endif()
  if(OpenCV_IMGPROC_LIBRARY AND NOT TARGET opencv_imgproc)
    add_library(opencv_imgproc UNKNOWN IMPORTED)
    set_target_properties(opencv_imgproc PROPERTIES
      IMPORTED_LOCATION "${OpenCV_IMGPROC_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES opencv_core)
  endif()
endif()
mark_as_advanced(OpenCV_INCLUDE_DIR OpenCV_CORE_LIBRARY OpenCV_IMGCODECS_LIBRARY
  OpenCV_IMGPROC_LIBRARY)
