/*
 * Compresses raw pixels to a JPEG in memory through libjpeg and returns the bytes. The cv::Mat
 * overload hands its data, size and row step to the raw one.
 */
#include "jpegWriter.h"

#include <cstdlib>

namespace tobrik {

std::string writeJpeg(const unsigned char* pixels, int width, int height,
                      size_t stride, const JpegSettings& settings) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, libjpeg allocates and grows the output itself; the caller has
  // to free it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = settings.input == JCS_GRAYSCALE ? 1
                           : settings.input == JCS_CMYK    ? 4
                                                           : 3;
  cinfo.in_color_space = settings.input;
  // Derives its defaults from in_color_space, which therefore has to be set before.
  jpeg_set_defaults(&cinfo);
  // The colour space first: it sets the components' sampling anew.
  if (settings.stored) jpeg_set_colorspace(&cinfo, *settings.stored);
  jpeg_set_quality(&cinfo, settings.quality, TRUE);
  cinfo.arith_code = settings.arithmetic ? TRUE : FALSE;
  // Builds the scan script from the stored colour space and component count, so it follows
  // jpeg_set_colorspace.
  if (settings.progressive) jpeg_simple_progression(&cinfo);
  if (settings.fullChroma) {
    for (int i = 0; i < cinfo.num_components; ++i) {
      cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  cinfo.restart_in_rows = settings.restartRows;
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg takes extra markers only between jpeg_start_compress and the first scanline.
  for (const std::string& body : settings.app1) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1,
                      reinterpret_cast<const JOCTET*>(body.data()),
                      static_cast<unsigned>(body.size()));
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels) +
                   static_cast<size_t>(cinfo.next_scanline) * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Destroying cinfo leaves the output buffer allocated, so it is copied here and then freed.
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

std::string writeJpeg(const cv::Mat& image, const JpegSettings& settings) {
  return writeJpeg(image.ptr<unsigned char>(0), image.cols, image.rows,
                   image.step[0], settings);
}

}  // namespace tobrik
