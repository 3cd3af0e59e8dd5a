# Finds the OpenCV 4 modules core and imgcodecs, and imgproc when present,
# where no OpenCV CMake config is installed (Debian's libopencv-core-dev,
# libopencv-imgcodecs-dev and libopencv-imgproc-dev).  Defines the imported
# targets tobrik::opencv_core, tobrik::opencv_imgcodecs and, when found,
# tobrik::opencv_imgproc, and TobrikOpenCV_FOUND.  The names are the
# project's own, so a consumer's own OpenCV targets are never touched.
find_path(TobrikOpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(TobrikOpenCV_CORE_LIBRARY opencv_core)
find_library(TobrikOpenCV_IMGCODECS_LIBRARY opencv_imgcodecs)
find_library(TobrikOpenCV_IMGPROC_LIBRARY opencv_imgproc)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(TobrikOpenCV
  REQUIRED_VARS TobrikOpenCV_CORE_LIBRARY TobrikOpenCV_IMGCODECS_LIBRARY
    TobrikOpenCV_INCLUDE_DIR)

function(tobrik_opencv_target name library)
  if(library AND NOT TARGET tobrik::${name})
    add_library(tobrik::${name} UNKNOWN IMPORTED)
    set_target_properties(tobrik::${name} PROPERTIES
      IMPORTED_LOCATION "${library}"
      INTERFACE_INCLUDE_DIRECTORIES "${TobrikOpenCV_INCLUDE_DIR}")
    if(NOT name STREQUAL "opencv_core")
      set_target_properties(tobrik::${name} PROPERTIES
        INTERFACE_LINK_LIBRARIES tobrik::opencv_core)
    endif()
  endif()
endfunction()

if(TobrikOpenCV_FOUND)
  tobrik_opencv_target(opencv_core "${TobrikOpenCV_CORE_LIBRARY}")
  tobrik_opencv_target(opencv_imgcodecs "${TobrikOpenCV_IMGCODECS_LIBRARY}")
  tobrik_opencv_target(opencv_imgproc "${TobrikOpenCV_IMGPROC_LIBRARY}")
endif()
mark_as_advanced(TobrikOpenCV_INCLUDE_DIR TobrikOpenCV_CORE_LIBRARY
  TobrikOpenCV_IMGCODECS_LIBRARY TobrikOpenCV_IMGPROC_LIBRARY)
