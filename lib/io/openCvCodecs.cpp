/*
 * Hands image decoding and encoding to a plugin library that is opened at run time, so this code
 * reaches OpenCV's codecs through two function pointers looked up by name. The first decode or
 * encode call runs the search for the plugin, and its result, success or failure, is shared by all
 * later calls. Both entry points turn a missing plugin or a codec's false return into a failed
 * Status.
 */
#include "io/openCvCodecs.h"

#include <dlfcn.h>

namespace tobrik {

namespace {

using DecodeFunction = bool (*)(const unsigned char*, size_t, int, cv::Mat*);
using EncodeFunction = bool (*)(const char*, const cv::Mat*,
                                const std::vector<int>*,
                                std::vector<unsigned char>*);

constexpr const char* kPluginName = "libtobrik_opencv_codecs.so";

// Either both pointers are set and `problem` is empty, or both are null and `problem` says why.
struct Plugin {
  DecodeFunction decode = nullptr;
  EncodeFunction encode = nullptr;
  std::string problem;  // why it could not be loaded
};

// The directory of the program or shared library that holds this code.
std::string ownDirectory() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ownDirectory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  // "/opt/t/bin/tool" gives "/opt/t/bin"; a bare "tool" gives ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

Plugin load() {
  Plugin plugin;
  const std::string own = ownDirectory();
  std::vector<std::string> candidates;
  if (!own.empty()) {
    // An installed program in <prefix>/bin, an installed shared library in
    // <prefix>/lib: the plugin is in <prefix>/lib/tobrik.
    candidates.push_back(own + "/" TOBRIK_BIN_TO_PLUGIN "/" + kPluginName);
    candidates.push_back(own + "/tobrik/" + kPluginName);
  }
  candidates.push_back(TOBRIK_INSTALLED_PLUGIN);
  candidates.push_back(TOBRIK_BUILT_PLUGIN);
  std::string tried;
  for (const std::string& path : candidates) {
    // RTLD_NOW resolves the plugin's undefined functions here, so one that lacks a dependency
    // fails now and the next candidate is tried, rather than failing in the middle of a decode.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      // Only the first candidate's reason is kept for the message.
      if (tried.empty() && why != nullptr) tried = why;
      continue;
    }
    plugin.decode =
        reinterpret_cast<DecodeFunction>(::dlsym(handle, "tobrikOpenCvDecode"));
    plugin.encode =
        reinterpret_cast<EncodeFunction>(::dlsym(handle, "tobrikOpenCvEncode"));
    // The handle stays open for good, since the returned pointers lead into the library.
    if (plugin.decode != nullptr && plugin.encode != nullptr) return plugin;
    ::dlclose(handle);
    // A pointer that was found would dangle after dlclose().
    plugin = Plugin{};
  }
  plugin.problem = std::string("OpenCV's image codecs cannot be loaded (") +
                   kPluginName + ": " + (tried.empty() ? "not found" : tried) +
                   ")";
  return plugin;
}

const Plugin& plugin() {
  // Loaded at the first image that needs it, never at start-up.
  static const Plugin loaded = load();
  return loaded;
}

}  // namespace

Status openCvDecode(const unsigned char* bytes, size_t size, int flags,
                    cv::Mat& image) {
  const Plugin& codecs = plugin();
  if (codecs.decode == nullptr) return Status::failure(codecs.problem);
  if (!codecs.decode(bytes, size, flags, &image)) {
    return Status::failure("OpenCV cannot decode the image");
  }
  return Status();
}

Status openCvEncode(const std::string& extension, const cv::Mat& image,
                    const std::vector<int>& params,
                    std::vector<unsigned char>& out) {
  const Plugin& codecs = plugin();
  if (codecs.encode == nullptr) return Status::failure(codecs.problem);
  if (!codecs.encode(extension.c_str(), &image, &params, &out)) {
    return Status::failure("OpenCV cannot encode the image as " + extension);
  }
  return Status();
}

}  // namespace tobrik
