#include "io/imageHeader.h"

#include <algorithm>
#include <cstring>

namespace tobrik {

namespace {

// The caller must have checked that the bytes are there, at most 4 of them; 01 02 gives 258 here
// and 513 in littleEndian().
uint32_t bigEndian(const unsigned char* p, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

uint32_t littleEndian(const unsigned char* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

ImageHeaderSize sized(int64_t width, int64_t height) {
  ImageHeaderSize size;
  size.known = true;
  size.width = width;
  size.height = height;
  return size;
}

ImageHeaderSize png(const unsigned char* b, size_t n) {
  // The signature, then IHDR, which the format requires to come first.
  if (n < 24 || std::memcmp(b + 12, "IHDR", 4) != 0) return {};
  return sized(bigEndian(b + 16, 4), bigEndian(b + 20, 4));
}

ImageHeaderSize jpeg(const unsigned char* b, size_t n) {
  // Walks the marker segments up to the first start of frame as libjpeg
  // reads them, so that the size found is the one it decodes: before each
  // marker, bytes other than 0xFF are skipped (libjpeg warns of extraneous
  // data and goes on), as are 0xFF fill bytes and a stuffed 0xFF 0x00.
  // Thumbnails inside APP segments are skipped with their segment.
  size_t at = 2;
  for (;;) {
    while (at < n && b[at] != 0xFF) ++at;
    while (at < n && b[at] == 0xFF) ++at;
    if (at >= n) return {};
    const unsigned char marker = b[at++];
    if (marker == 0x00 || marker == 0x01 ||
        (marker >= 0xD0 && marker <= 0xD7)) {
      continue;  // stuffed zero, or a marker without a length
    }
    // A second start of image, an end of image or a scan before any frame
    // is an error to libjpeg: it decodes nothing.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || at + 2 > n) {
      return {};
    }
    const size_t length = bigEndian(b + at, 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                       marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Length, precision, height, width.
      if (at + 7 > n) return {};
      return sized(bigEndian(b + at + 5, 2), bigEndian(b + at + 3, 2));
    }
    // libjpeg skips a length below 2 as no data at all.
    at += std::max<size_t>(length, 2);
  }
}

ImageHeaderSize bmp(const unsigned char* b, size_t n) {
  if (n < 26) return {};
  const uint32_t header = littleEndian(b + 14, 4);
  if (header == 12) {  // OS/2 1.x: 16-bit sizes
    return sized(littleEndian(b + 18, 2), littleEndian(b + 20, 2));
  }
  // Height is negative for rows stored top-down.
  const int64_t width = static_cast<int32_t>(littleEndian(b + 18, 4));
  const int64_t height = static_cast<int32_t>(littleEndian(b + 22, 4));
  // Negated in 64 bits, so that even the lowest 32-bit value has a positive counterpart.
  return sized(width < 0 ? -width : width, height < 0 ? -height : height);
}

ImageHeaderSize webp(const unsigned char* b, size_t n) {
  if (n < 30) return {};
  if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
    // The top two bits are a scaling hint, not size: 0x4280 gives 640.
    return sized(littleEndian(b + 26, 2) & 0x3FFF,
                 littleEndian(b + 28, 2) & 0x3FFF);
  }
  if (std::memcmp(b + 12, "VP8L", 4) == 0) {
    const uint32_t bits = littleEndian(b + 21, 4);
    // Both sizes are stored less one, in 14 bits each: 7848575 holds 639 and 479, giving 640 by
    // 480.
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(b + 12, "VP8X", 4) == 0) {
    return sized(int64_t{littleEndian(b + 24, 3)} + 1,
                 int64_t{littleEndian(b + 27, 3)} + 1);
  }
  return {};
}

ImageHeaderSize pnm(const unsigned char* b, size_t n) {
  // "P1" to "P6" (and "Pf"/"PF"), then width and height as decimal text
  // between blanks and comments.
  int64_t values[2] = {0, 0};
  size_t at = 2;
  for (int64_t& value : values) {
    for (;;) {
      while (at < n && (b[at] == ' ' || (b[at] >= '\t' && b[at] <= '\r'))) {
        ++at;
      }
      if (at < n && b[at] == '#') {
        while (at < n && b[at] != '\n' && b[at] != '\r') ++at;
        // Blanks or another comment may follow, so both are looked for again.
        continue;
      }
      break;
    }
    if (at >= n || b[at] < '0' || b[at] > '9') return {};
    while (at < n && b[at] >= '0' && b[at] <= '9') {
      // Stops long before the multiplication could overflow; the second number may still be
      // unread, so the huge value stands for both.
      if (value > (int64_t{1} << 40)) return sized(value, value);
      value = value * 10 + (b[at++] - '0');
    }
  }
  return sized(values[0], values[1]);
}

}  // namespace

ImageHeaderSize readImageHeaderSize(const unsigned char* bytes, size_t size) {
  static const unsigned char kPng[8] = {0x89, 'P',  'N',  'G',
                                        '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::memcmp(bytes, kPng, 8) == 0) return png(bytes, size);
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return jpeg(bytes, size);
  }
  if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return bmp(bytes, size);
  if (size >= 16 && std::memcmp(bytes, "RIFF", 4) == 0 &&
      std::memcmp(bytes + 8, "WEBP", 4) == 0) {
    return webp(bytes, size);
  }
  if (size >= 3 && bytes[0] == 'P' &&
      ((bytes[1] >= '1' && bytes[1] <= '6') || bytes[1] == 'f' ||
       bytes[1] == 'F')) {
    return pnm(bytes, size);
  }
  return {};
}

}  // namespace tobrik
