// Makes image collections for the duplicate benchmarks from a directory of
// photographs (bench/planted.sh takes those of Debian's python3-skimage):
//
//   plantDuplicates planted <photoDir> <outDir>
//     every photograph in a scene of its own, and in four more scenes an
//     exact copy, a copy resized to half, one recompressed as JPEG and one
//     brightened; 500 black frames in 50 scenes; 40 icons whose picture is
//     only in the alpha channel, in 8 scenes.
//   plantDuplicates crops <photoDir> <outDir> <count>
//     <count> JPEG crops of the photographs, 100 per scene.
//   plantDuplicates leaks <outDir> <count> <groupSize>
//     <count> images in scenes of 100: groups of <groupSize> images of one
//     random texture (all but one hard links to one JPEG file, the last
//     brightened: a near duplicate), member m of group g at index
//     m * groups + g, so that a group's members lie in different scenes
//     and so leak.
//
// Prints what it wrote.  Nothing here is shared between threads.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace tobrik {

namespace {

std::vector<cv::Mat> photographs(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && (name.rfind(".png") == name.size() - 4 ||
                              name.rfind(".jpg") == name.size() - 4)) {
        names.push_back(name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<cv::Mat> photos;
  for (const std::string& name : names) {
    cv::Mat image = cv::imread(dir + "/" + name, cv::IMREAD_COLOR);
    // Small test patterns and flat pictures are no photographs.
    if (image.empty() || image.rows < 128 || image.cols < 128) continue;
    cv::Scalar mean, deviation;
    cv::meanStdDev(image, mean, deviation);
    if (deviation[0] < 10) continue;
    photos.push_back(image);
  }
  return photos;
}

void makeDir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

void write(const std::string& path, const cv::Mat& image,
           const std::vector<int>& params = {}) {
  if (!cv::imwrite(path, image, params)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

int planted(const std::vector<cv::Mat>& photos, const std::string& out) {
  size_t images = 0;
  for (size_t k = 0; k < photos.size(); ++k) {
    const cv::Mat& p = photos[k];
    const std::string id = std::to_string(k);
    const auto scene = [&](const std::string& kind) {
      const std::string dir = out + "/" + kind + "_" + id;
      makeDir(dir);
      return dir + "/";
    };
    write(scene("photo") + "picture.png", p);
    write(scene("exact") + "copy.png", p);
    cv::Mat half;
    cv::resize(p, half, cv::Size(p.cols / 2, p.rows / 2), 0, 0, cv::INTER_AREA);
    write(scene("resized") + "half.png", half);
    write(scene("jpeg") + "q70.jpg", p, {cv::IMWRITE_JPEG_QUALITY, 70});
    cv::Mat bright;
    p.convertTo(bright, -1, 1.0, 12);
    write(scene("bright") + "plus12.png", bright);
    images += 5;
  }
  const cv::Mat black(120, 160, CV_8UC3, cv::Scalar::all(0));
  for (int s = 0; s < 50; ++s) {
    const std::string dir = out + "/black_" + std::to_string(s);
    makeDir(dir);
    for (int f = 0; f < 10; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "/frame_%03d.png", f);
      write(dir + name, black);
      ++images;
    }
  }
  // Symbolic icons: black in colour, the shape in alpha, which the colour
  // decode drops.
  for (int s = 0; s < 8; ++s) {
    const std::string dir = out + "/icons_" + std::to_string(s);
    makeDir(dir);
    for (int i = 0; i < 5; ++i) {
      cv::Mat icon(48, 48, CV_8UC4, cv::Scalar::all(0));
      std::vector<cv::Mat> planes;
      cv::split(icon, planes);
      cv::circle(planes[3], cv::Point(24, 24), 6 + 3 * i + s, cv::Scalar(255),
                 -1);
      cv::rectangle(planes[3], cv::Rect(4 * s, 2 * i, 10, 10), cv::Scalar(255),
                    -1);
      cv::merge(planes, icon);
      write(dir + "/icon_" + std::to_string(i) + ".png", icon);
      ++images;
    }
  }
  std::printf("planted: %zu photographs, %zu images\n", photos.size(), images);
  return 0;
}

int crops(const std::vector<cv::Mat>& photos, const std::string& out,
          int count) {
  cv::RNG random(7);
  std::string dir;
  for (int i = 0; i < count; ++i) {
    if (i % 100 == 0) {
      dir = out + "/scene_" + std::to_string(i / 100);
      makeDir(dir);
    }
    const cv::Mat& p = photos[static_cast<size_t>(i) % photos.size()];
    const int side = std::min(p.rows, p.cols) / 2;
    const cv::Rect crop(random.uniform(0, p.cols - side),
                        random.uniform(0, p.rows - side), side, side);
    cv::Mat small;
    cv::resize(p(crop), small, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
    char name[32];
    std::snprintf(name, sizeof name, "/crop_%05d.jpg", i);
    write(dir + name, small, {cv::IMWRITE_JPEG_QUALITY, 90});
  }
  std::printf("crops: %d images\n", count);
  return 0;
}

int leaks(const std::string& out, int count, int groupSize) {
  cv::RNG random(35);
  const int groups = (count + groupSize - 1) / groupSize;
  for (int s = 0; s * 100 < count; ++s) {
    makeDir(out + "/scene_" + std::to_string(s));
  }
  const auto nameOf = [&](int i) {
    char name[48];
    std::snprintf(name, sizeof name, "/scene_%d/img_%06d.jpg", i / 100, i);
    return out + name;
  };
  int files = 0;
  for (int g = 0; g < groups; ++g) {
    // Smooth colour blobs with fine noise: no two groups alike.
    cv::Mat coarse(6, 6, CV_8UC3), small, noise(128, 128, CV_8UC3);
    random.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::resize(coarse, small, cv::Size(128, 128), 0, 0, cv::INTER_CUBIC);
    random.fill(noise, cv::RNG::NORMAL, 0, 6);
    small += noise;
    std::string first;
    for (int m = 0; m < groupSize; ++m) {
      const int i = m * groups + g;
      if (i >= count) break;
      const std::string path = nameOf(i);
      if (m == 0) {
        write(path, small, {cv::IMWRITE_JPEG_QUALITY, 85});
        first = path;
        ++files;
      } else if (m + 1 < groupSize) {
        if (::link(first.c_str(), path.c_str()) != 0) {
          std::fprintf(stderr, "cannot link %s\n", path.c_str());
          return 1;
        }
      } else {
        cv::Mat bright;
        small.convertTo(bright, -1, 1.0, 10);
        write(path, bright, {cv::IMWRITE_JPEG_QUALITY, 85});
        ++files;
      }
    }
  }
  std::printf("leaks: %d images in %d groups of %d, %d files\n", count, groups,
              groupSize, files);
  return 0;
}

}  // namespace

}  // namespace tobrik

int main(int argc, char** argv) {
  using namespace tobrik;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "planted" && argc == 4) || (mode == "crops" && argc == 5) ||
        (mode == "leaks" && argc == 5))) {
    std::fprintf(stderr,
                 "usage: plantDuplicates planted <photoDir> <outDir>\n"
                 "       plantDuplicates crops <photoDir> <outDir> <count>\n"
                 "       plantDuplicates leaks <outDir> <count> <groupSize>\n");
    return -1;
  }
  if (mode == "leaks") {
    makeDir(argv[2]);
    return leaks(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  const std::vector<cv::Mat> photos = photographs(argv[2]);
  if (photos.empty()) {
    std::fprintf(stderr, "no photographs in %s\n", argv[2]);
    return 1;
  }
  makeDir(argv[3]);
  return mode == "planted" ? planted(photos, argv[3])
                           : crops(photos, argv[3], std::atoi(argv[4]));
}
