// tobrik._tobrik: the library calls behind the Python package tobrik
// (python/tobrik/__init__.py), bound with pybind11.  Every call here is the
// library's own (sequence files, fingerprints, fingerprint files); this file
// only converts between Python objects and the library's values and turns a
// failed Status into tobrik.Error.
//
// Fingerprints cross into Python as a numpy structured array with one
// record per image: the entry fields of a fingerprint file (index, name,
// size, mtime_ns) and then one field per member of ImageFingerprint, named
// by kPrintFields below, so that a member added to the struct is added
// there once and reaches every call.
//
// Threads: the module's functions may be called from several Python
// threads at once; each releases the GIL for its decoding and file work and
// holds nothing shared meanwhile (the library's calls keep no state).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/atomicFile.h"
#include "base/parallel.h"
#include "base/regularFile.h"
#include "base/status.h"
#include "common/duplicateSearchLimits.h"
#include "duplicates/duplicateGroups.h"
#include "duplicates/duplicateLeaks.h"
#include "duplicates/fingerprintFile.h"
#include "duplicates/imageFingerprint.h"
#include "folds/sceneFolds.h"
#include "folds/sceneKeys.h"
#include "io/sequenceWriter.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace py = pybind11;

namespace tobrik {
namespace {

// tobrik.Error, made when the module is imported.
PyObject* errorType = nullptr;

// A failure on its way to Python as tobrik.Error.
struct Failure {
  std::string message;
  int code = 0;  // errno of a system failure, else 0
};

[[noreturn]] void raise(const Status& status) {
  throw Failure{status.message(), status.code()};
}

// Returns the bytes of a path given as str, bytes or os.PathLike, as the
// system takes them (os.fsencode: undecodable bytes kept as they were).
std::string pathBytes(py::handle path) {
  // Kept for the process (never destroyed: the interpreter may be gone by
  // then), as is numpy below.
  static const py::object* fsencode =
      new py::object(py::module_::import("os").attr("fsencode"));
  const py::bytes bytes = (*fsencode)(path);
  return std::string(bytes);
}

// Returns `bytes` as Python text (os.fsdecode), whatever they hold.
py::str pathText(std::string_view bytes) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), bytes.size()));
}

// One or several paths: a single str, bytes or os.PathLike, or an iterable
// of them.
std::vector<std::string> pathList(py::handle paths) {
  if (py::isinstance<py::str>(paths) || py::isinstance<py::bytes>(paths) ||
      py::hasattr(paths, "__fspath__")) {
    return {pathBytes(paths)};
  }
  std::vector<std::string> list;
  for (py::handle path : py::iter(paths)) list.push_back(pathBytes(path));
  return list;
}

// The directory of a loaded sequence as its file says it: load() puts a "/"
// after it, which the path of an image needs and the file does not hold.
std::string fileDirectory(const tbkImageSequence& sequence) {
  std::string directory = sequence.getDirectory();
  if (!directory.empty() && directory.back() == '/') directory.pop_back();
  return directory;
}

tbkImageSequence readSequence(py::handle path) {
  const std::string file = pathBytes(path);
  tbkImageSequence sequence;
  tbkLoadStatus loaded;
  {
    py::gil_scoped_release released;
    loaded = sequence.load(file);
  }
  if (!loaded) {
    raise(Status::failure("cannot read image sequence " + tbkPrintable(file) +
                          ": " + loaded.reason));
  }
  return sequence;
}

void writeSequence(py::handle path, py::handle directory, py::handle names) {
  const std::string file = pathBytes(path);
  tbkImageSequence sequence;
  sequence.setDirectory(pathBytes(directory));
  for (const std::string& name : pathList(names)) sequence.appendName(name);
  Status written;
  {
    py::gil_scoped_release released;
    written = SequenceWriter(sequence, sequence.getDirectory())
                  .write({NameRange{0, sequence.size(), 1}}, file);
  }
  if (!written) raise(written);
}

// --- Fingerprints as a numpy structured array ------------------------------

// The oriented hashes: a field of kOrientations - 1 values per record.
using Hashes = std::array<uint64_t, kOrientations - 1>;
// The crop hashes: kCrops values per record.
using Crops = CropHashes;

// Whether T is one of the fields of several hashes per record.
template <typename T>
constexpr bool kHashArray =
    std::is_same_v<T, Hashes> || std::is_same_v<T, Crops>;

template <typename Of>
using Member = std::variant<uint64_t Of::*, int64_t Of::*, bool Of::*,
                            std::string Of::*, Hashes Of::*, Crops Of::*>;

template <typename Of>
struct Field {
  const char* name;
  Member<Of> member;
};

// The fields of an entry of a fingerprint file, before the print's own.
const Field<FingerprintEntry> kEntryFields[] = {
    {"name", &FingerprintEntry::name},
};
const Field<FileStamp> kStampFields[] = {
    {"size", &FileStamp::size},
    {"mtime_ns", &FileStamp::mtimeNs},
};
// One per member of ImageFingerprint, in the order the array shows them.
const Field<ImageFingerprint> kPrintFields[] = {
    {"exact", &ImageFingerprint::exact},
    {"coefficients", &ImageFingerprint::coefficients},
    {"pixels", &ImageFingerprint::pixels},
    {"pixels_known", &ImageFingerprint::pixelsKnown},
    {"difference", &ImageFingerprint::difference},
    {"width", &ImageFingerprint::width},
    {"height", &ImageFingerprint::height},
    {"decoded", &ImageFingerprint::decoded},
    {"blank", &ImageFingerprint::blank},
    {"problem", &ImageFingerprint::problem},
    {"warnings", &ImageFingerprint::warnings},
    {"oriented", &ImageFingerprint::oriented},
    {"oriented_known", &ImageFingerprint::orientedKnown},
    {"cropped", &ImageFingerprint::cropped},
    {"cropped_known", &ImageFingerprint::croppedKnown},
};
#if defined(__x86_64__) && defined(__GLIBCXX__)
// A member added to ImageFingerprint changes its size: add it to
// kPrintFields (and then this size), so that Python sees it.
static_assert(sizeof(ImageFingerprint) == 216,
              "ImageFingerprint changed: update kPrintFields");
#endif

// The type of a member, for decltype: valueOf(&S::m) is S::m's type.
template <typename Of, typename T>
T valueOf(T Of::*);

template <typename T>
const char* typeCode() {
  if constexpr (std::is_same_v<T, uint64_t>) return "<u8";
  if constexpr (std::is_same_v<T, int64_t>) return "<i8";
  if constexpr (std::is_same_v<T, bool>) return "?";
  if constexpr (std::is_same_v<T, Hashes>) return "(7,)<u8";
  if constexpr (std::is_same_v<T, Crops>) return "(2,)<u8";
  return "O";
}

// Calls visit(name, member, project) for every field of an entry, where
// project(entry) gives the object the member belongs to.
template <typename Visit>
void forEachField(Visit&& visit) {
  for (const auto& f : kEntryFields) {
    visit(
        f.name, f.member, [](FingerprintEntry & e) -> auto& { return e; });
  }
  for (const auto& f : kStampFields) {
    visit(
        f.name, f.member,
        [](FingerprintEntry & e) -> auto& { return e.stamp; });
  }
  for (const auto& f : kPrintFields) {
    visit(
        f.name, f.member,
        [](FingerprintEntry & e) -> auto& { return e.print; });
  }
}

py::object numpy() {
  static const py::object* module =
      new py::object(py::module_::import("numpy"));
  return *module;
}

// Returns the dtype of a fingerprint array.
py::object printsDtype() {
  py::list fields;
  fields.append(py::make_tuple("index", "<i8"));
  forEachField([&](const char* name, const auto& member, auto&&) {
    std::visit(
        [&](auto pointer) {
          using T = decltype(valueOf(pointer));
          fields.append(py::make_tuple(name, typeCode<T>()));
        },
        member);
  });
  return numpy().attr("dtype")(fields);
}

// Returns the entries as a fingerprint array.
py::object printsArray(std::vector<FingerprintEntry>& entries) {
  const size_t n = entries.size();
  py::object array = numpy().attr("empty")(n, printsDtype());
  {
    py::array_t<int64_t> column(static_cast<py::ssize_t>(n));
    auto cell = column.mutable_unchecked<1>();
    for (size_t i = 0; i < n; ++i) {
      cell(i) = static_cast<int64_t>(entries[i].index);
    }
    array[py::str("index")] = column;
  }
  forEachField([&](const char* name, const auto& member, auto&& project) {
    std::visit(
        [&](auto pointer) {
          using T = decltype(valueOf(pointer));
          if constexpr (std::is_same_v<T, std::string>) {
            py::list column(n);
            for (size_t i = 0; i < n; ++i) {
              column[i] = pathText(project(entries[i]).*pointer);
            }
            array[py::str(name)] = column;
          } else if constexpr (kHashArray<T>) {
            const py::ssize_t width = std::tuple_size_v<T>;
            py::array_t<uint64_t> column({static_cast<py::ssize_t>(n), width});
            auto cell = column.mutable_unchecked<2>();
            for (size_t i = 0; i < n; ++i) {
              const T& hashes = project(entries[i]).*pointer;
              for (py::ssize_t k = 0; k < width; ++k) cell(i, k) = hashes[k];
            }
            array[py::str(name)] = column;
          } else {
            py::array_t<T> column(static_cast<py::ssize_t>(n));
            auto cell = column.template mutable_unchecked<1>();
            for (size_t i = 0; i < n; ++i)
              cell(i) = project(entries[i]).*pointer;
            array[py::str(name)] = column;
          }
        },
        member);
  });
  return array;
}

// Returns the entries of a fingerprint array (one made by this module, or
// any structured array with its fields).
std::vector<FingerprintEntry> entriesOf(py::handle prints) {
  const py::object dtype = prints.attr("dtype");
  const py::object names = dtype.attr("names");
  if (names.is_none()) {
    throw py::type_error(
        "prints must be a fingerprint array (tobrik.fingerprints(), "
        "tobrik.read_fingerprints()), got an array of " +
        std::string(py::str(dtype)));
  }
  const auto field = [&](const char* name) -> py::object {
    if (!names.contains(name)) {
      throw py::value_error(std::string("prints has no field '") + name +
                            "': make it with tobrik.fingerprints() or "
                            "tobrik.read_fingerprints()");
    }
    return prints[py::str(name)];
  };
  const size_t n = py::len(prints);
  std::vector<FingerprintEntry> entries(n);
  {
    const auto column = numpy()
                            .attr("ascontiguousarray")(field("index"), "<i8")
                            .cast<py::array_t<int64_t>>();
    const auto cell = column.unchecked<1>();
    for (size_t i = 0; i < n; ++i) {
      if (cell(i) < 0) {
        throw py::value_error("prints['index'][" + std::to_string(i) +
                              "] is negative");
      }
      entries[i].index = static_cast<size_t>(cell(i));
    }
  }
  forEachField([&](const char* name, const auto& member, auto&& project) {
    std::visit(
        [&](auto pointer) {
          using T = decltype(valueOf(pointer));
          if constexpr (std::is_same_v<T, std::string>) {
            const py::list column = field(name).attr("tolist")();
            for (size_t i = 0; i < n; ++i) {
              const py::handle text = column[i];
              if (text.is_none()) continue;
              project(entries[i]).*pointer = pathBytes(text);
            }
          } else if constexpr (kHashArray<T>) {
            const auto column =
                numpy()
                    .attr("ascontiguousarray")(field(name), "<u8")
                    .template cast<py::array_t<uint64_t>>();
            const auto cell = column.template unchecked<2>();
            for (size_t i = 0; i < n; ++i) {
              T& hashes = project(entries[i]).*pointer;
              for (size_t k = 0; k < hashes.size(); ++k) {
                hashes[k] = cell(i, static_cast<py::ssize_t>(k));
              }
            }
          } else {
            const auto column =
                numpy()
                    .attr("ascontiguousarray")(field(name), typeCode<T>())
                    .template cast<py::array_t<T>>();
            const auto cell = column.template unchecked<1>();
            for (size_t i = 0; i < n; ++i)
              project(entries[i]).*pointer = cell(i);
          }
        },
        member);
  });
  return entries;
}

// Keeps OpenCV quiet while any call of this module decodes, as the tools
// keep it: what an image's codec says is in its record.  The level is put
// back when the last such call ends.
class QuietOpenCV {
 public:
  QuietOpenCV() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (users_++ == 0) {
      before_ =
          cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    }
  }
  ~QuietOpenCV() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ == 0) cv::utils::logging::setLogLevel(before_);
  }
  QuietOpenCV(const QuietOpenCV&) = delete;
  QuietOpenCV& operator=(const QuietOpenCV&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline cv::utils::logging::LogLevel before_ =
      cv::utils::logging::LOG_LEVEL_INFO;
};

unsigned threadsArgument(py::handle threads, size_t images) {
  if (threads.is_none()) return decodeThreads(0, images);
  const long long asked = threads.cast<long long>();
  if (asked < 1 || asked > static_cast<long long>(kMaxThreads)) {
    throw py::value_error("threads must be a whole number from 1 to " +
                          std::to_string(kMaxThreads) + ", got " +
                          std::to_string(asked));
  }
  return static_cast<unsigned>(asked);
}

py::object fingerprints(py::handle images, py::handle threadsAsked,
                        int64_t maxPixels, bool complete, bool anyOrientation) {
  tbkImageSequence sequence;
  if (py::isinstance<tbkImageSequence>(images)) {
    sequence = images.cast<const tbkImageSequence&>();
  } else {
    sequence.setDirectory("");
    for (const std::string& path : pathList(images)) sequence.appendName(path);
  }
  if (maxPixels < 1) {
    throw py::value_error("max_pixels must be at least 1, got " +
                          std::to_string(maxPixels));
  }
  const size_t n = sequence.size();
  const unsigned threads = threadsArgument(threadsAsked, n);
  std::vector<FingerprintEntry> entries(n);
  Status nothing;
  {
    py::gil_scoped_release released;
    QuietOpenCV quiet;
    // The stamps come before the decoding, as fingerprintImages takes them:
    // a file changed while it is decoded no longer matches its entry.
    forEachOnThreads(n, threads, [&](size_t i) {
      FingerprintEntry& e = entries[i];
      e.index = i;
      e.name = sequence.nameAt(i);
      e.stamp = fileStamp(sequence.getDirectory() + e.name);
    });
    std::vector<ImageFingerprint> prints = fingerprintSequence(
        sequence, threads, nullptr, maxPixels, anyOrientation);
    if (complete) {
      completeExactPrints(sequence, prints, exactCandidates(prints), threads,
                          nullptr, maxPixels);
    }
    // As fingerprintImages: prints of no picture at all most often mean a
    // wrong directory, not a collection of broken files.
    nothing = someDecoded(sequence, prints).within("no fingerprints made");
    for (size_t i = 0; i < n; ++i) entries[i].print = std::move(prints[i]);
  }
  if (!nothing) raise(nothing);
  return printsArray(entries);
}

py::object readFingerprints(py::handle files) {
  const std::vector<std::string> paths = pathList(files);
  std::vector<FingerprintFile> read(paths.size());
  Status failed;
  {
    py::gil_scoped_release released;
    for (size_t f = 0; f < paths.size() && failed; ++f) {
      std::string bytes;
      const Status unread =
          readRegularFile(paths[f], DirectoryProblem::isDirectory, bytes);
      failed = unread ? readFingerprintText(bytes, read[f]) : unread;
      if (!failed) {
        failed = failed.within("cannot read fingerprint file " +
                               tbkPrintable(paths[f]));
      }
    }
  }
  if (!failed) raise(failed);
  std::vector<FingerprintEntry> entries;
  std::vector<size_t> fileOf;
  for (size_t f = 0; f < read.size(); ++f) {
    if (read[f].images != read[0].images) {
      raise(Status::failure(
          "fingerprint files " + tbkPrintable(paths[0]) + " and " +
          tbkPrintable(paths[f]) + " were made for sequences of " +
          std::to_string(read[0].images) + " and " +
          std::to_string(read[f].images) +
          " images: they are parts of no one fingerprinting"));
    }
    for (FingerprintEntry& e : read[f].entries) {
      entries.push_back(std::move(e));
      fileOf.push_back(f);
    }
  }
  std::vector<size_t> order(entries.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries[a].index < entries[b].index;
  });
  std::vector<FingerprintEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && entries[order[k]].index == entries[order[k - 1]].index) {
      raise(Status::failure(
          "fingerprint files " + tbkPrintable(paths[fileOf[order[k - 1]]]) +
          " and " + tbkPrintable(paths[fileOf[order[k]]]) +
          " both hold image " + std::to_string(entries[order[k]].index)));
    }
    sorted.push_back(std::move(entries[order[k]]));
  }
  return printsArray(sorted);
}

void writeFingerprints(py::handle path, py::handle prints) {
  const std::string file = pathBytes(path);
  FingerprintFile out;
  out.entries = entriesOf(prints);
  for (size_t i = 0; i < out.entries.size(); ++i) {
    if (out.entries[i].index != i) {
      throw py::value_error(
          "prints['index'] must be 0, 1, 2, ... (the images of one "
          "sequence, all of them, in order): record " +
          std::to_string(i) + " has " + std::to_string(out.entries[i].index));
    }
  }
  out.images = out.entries.size();
  // Prints made with any_orientation carry their oriented hashes, which the
  // file keeps then (a file made without has none to keep).
  out.anyOrientation = std::any_of(
      out.entries.begin(), out.entries.end(),
      [](const FingerprintEntry& e) { return e.print.orientedKnown; });
  Status written;
  {
    py::gil_scoped_release released;
    written =
        writeFileAtomically(file, "fingerprint file", fingerprintText(out));
  }
  if (!written) raise(written);
}

// --- Folds and leaks ------------------------------------------------------

// The fingerprints of a fingerprint array by index, completed as the tools
// complete those they read (completeExactPrints(): the searches compare
// exact groups), and its names as a sequence (the leak search leaves pairs
// of one name to the name audit).  The few images that only a whole decode
// can compare are decoded by their names, which are paths then.
void printsAndNames(py::handle array, unsigned threads,
                    std::vector<ImageFingerprint>& prints,
                    tbkImageSequence& names) {
  std::vector<FingerprintEntry> entries = entriesOf(array);
  prints.clear();
  prints.reserve(entries.size());
  names.setDirectory("");
  for (FingerprintEntry& e : entries) {
    names.appendName(e.name);
    prints.push_back(std::move(e.print));
  }
  size_t unread = 0;
  std::string first;
  {
    py::gil_scoped_release released;
    QuietOpenCV quiet;
    const std::vector<size_t> candidates = exactCandidates(prints);
    completeExactPrints(names, prints, candidates, threads);
    for (size_t i : candidates) {
      if (prints[i].decoded) continue;
      if (unread++ == 0) first = triedPathText(names, i);
    }
  }
  // A search over no picture at all would find no duplicate, which reads
  // as a clean collection, as the tools refuse it.
  if (Status some = someDecoded(names, prints); !some) raise(some);
  if (unread > 0) {
    throw py::value_error(
        std::to_string(unread) +
        " images of prints are to be decoded whole to compare their pixels "
        "with an image of another format, and cannot be read as named (" +
        first +
        " the first): give prints whose names are the images' paths, as "
        "tobrik.fingerprints(paths) makes them");
  }
}

int hammingArgument(int hamming) {
  if (hamming < 0 || hamming > kMaxHamming) {
    throw py::value_error("hamming must be a whole number from 0 to " +
                          std::to_string(kMaxHamming) + ", got " +
                          std::to_string(hamming));
  }
  return hamming;
}

std::vector<uint64_t> numbersOf(py::handle numbers) {
  if (numbers.is_none()) return {};
  const auto column = numpy()
                          .attr("ascontiguousarray")(numbers, "<u8")
                          .cast<py::array_t<uint64_t>>();
  const auto cell = column.unchecked<1>();
  std::vector<uint64_t> out(static_cast<size_t>(cell.shape(0)));
  for (size_t i = 0; i < out.size(); ++i) out[i] = cell(i);
  return out;
}

// Returns the test fold of every image: the folds of makeFoldLabels
// -duplicates for these scenes (and classes: -stratifyKey), near pairs
// joining no group beyond `maxGroupShare` of the images (None: the tool's
// default).
py::array_t<int64_t> duplicateFolds(py::handle array, py::handle scenes,
                                    py::handle classes, int folds, int hamming,
                                    py::handle maxGroupShare,
                                    py::handle threadsAsked) {
  hammingArgument(hamming);
  std::optional<double> share;
  if (!maxGroupShare.is_none()) share = maxGroupShare.cast<double>();
  const unsigned threads = threadsArgument(threadsAsked, py::len(array));
  std::vector<ImageFingerprint> prints;
  tbkImageSequence names;
  printsAndNames(array, threads, prints, names);
  FoldPlan plan;
  plan.folds = folds;
  if (Status checked = checkFoldPlan(plan); !checked) raise(checked);
  SceneKeys keys;
  if (Status made = sceneKeysOf(numbersOf(scenes), numbersOf(classes), keys);
      !made) {
    raise(made);
  }
  if (keys.sceneOfImage.size() != prints.size()) {
    throw py::value_error(std::to_string(keys.sceneOfImage.size()) +
                          " groups for " + std::to_string(prints.size()) +
                          " images: one group per image is needed");
  }
  if (Status counted = foldCountOf(plan, keys, folds); !counted) {
    raise(counted);
  }
  std::vector<int> foldOf;
  Status joined;
  {
    py::gil_scoped_release released;
    DuplicateGroups groups;
    joined = joinDuplicateScenes(names, prints, keys, folds, hamming, plan.seed,
                                 threads, groups, foldOf, share);
  }
  if (!joined) raise(joined);
  py::array_t<int64_t> out(static_cast<py::ssize_t>(prints.size()));
  auto cell = out.mutable_unchecked<1>();
  for (size_t i = 0; i < prints.size(); ++i) {
    cell(i) = foldOf[keys.sceneOfImage[i]];
  }
  return out;
}

// The split of folds given as (train, test) index lists: a scene per run of
// images that are test data in the same folds.  Every fold must use every
// image that any fold uses, as training or as test data, not both: that is
// what a fold label file can say.
Split splitOfFolds(const std::vector<std::vector<int64_t>>& train,
                   const std::vector<std::vector<int64_t>>& test,
                   size_t images) {
  const size_t folds = test.size();
  std::vector<std::vector<int>> testFolds(images);
  std::vector<uint32_t> uses(images, 0);
  for (size_t k = 0; k < folds; ++k) {
    std::vector<char> seen(images, 0);
    for (const auto* part : {&train[k], &test[k]}) {
      for (int64_t i : *part) {
        if (i < 0 || static_cast<size_t>(i) >= images) {
          throw py::value_error("fold " + std::to_string(k) + " names image " +
                                std::to_string(i) + " of " +
                                std::to_string(images));
        }
        if (seen[i]++) {
          throw py::value_error("fold " + std::to_string(k) + " names image " +
                                std::to_string(i) + " twice");
        }
        ++uses[i];
        if (part == &test[k]) testFolds[i].push_back(static_cast<int>(k));
      }
    }
  }
  Split split;
  split.folds = static_cast<int>(folds);
  for (size_t i = 0; i < images;) {
    if (uses[i] != 0 && uses[i] != folds) {
      throw py::value_error(
          "image " + std::to_string(i) + " is training or test data in " +
          std::to_string(uses[i]) + " of the " + std::to_string(folds) +
          " folds: leaks() takes folds that each use every image they use "
          "(as KFold, GroupKFold and their kin make them)");
    }
    size_t end = i + 1;
    while (end < images && uses[end] == uses[i] &&
           testFolds[end] == testFolds[i]) {
      ++end;
    }
    if (uses[i] != 0) {
      split.addScene(static_cast<int32_t>(i), static_cast<int32_t>(end - 1),
                     testFolds[i]);
    }
    i = end;
  }
  return split;
}

// Returns (counts, pairs): per fold the leak counts of foldReport
// -duplicates, and the first pairs of each fold and kind that it lists.
py::tuple foldLeaks(py::handle array, const py::list& trainList,
                    const py::list& testList, int hamming,
                    py::handle threadsAsked) {
  hammingArgument(hamming);
  const unsigned threads = threadsArgument(threadsAsked, py::len(array));
  std::vector<ImageFingerprint> prints;
  tbkImageSequence names;
  printsAndNames(array, threads, prints, names);
  std::vector<std::vector<int64_t>> train, test;
  for (auto [from, into] :
       {std::pair{&trainList, &train}, std::pair{&testList, &test}}) {
    for (py::handle part : *from) {
      const auto column = numpy()
                              .attr("ascontiguousarray")(part, "<i8")
                              .cast<py::array_t<int64_t>>();
      const int64_t* begin = column.data();
      into->emplace_back(begin, begin + column.size());
    }
  }
  if (train.size() != test.size() || test.empty() ||
      test.size() > static_cast<size_t>(kMaxFoldCount)) {
    throw py::value_error("leaks() needs 1 to " +
                          std::to_string(kMaxFoldCount) + " folds, got " +
                          std::to_string(test.size()));
  }
  DuplicateReport report;
  Status searched;
  {
    py::gil_scoped_release released;
    const Split split = splitOfFolds(train, test, prints.size());
    searched =
        findDuplicateLeaks(names, prints, split, hamming, threads, report);
  }
  if (!searched) raise(searched);
  py::list counts, pairs;
  for (size_t k = 0; k < report.perFold.size(); ++k) {
    const FoldDuplicates& f = report.perFold[k];
    counts.append(py::make_tuple(k, f.exact.count, f.near.count,
                                 f.exact.testImages, f.near.testImages,
                                 f.blankTestImages));
    for (const auto& [kind, leaks] :
         {std::pair{"exact", &f.exact}, std::pair{"near", &f.near}}) {
      for (const DuplicatePair& p : leaks->first) {
        pairs.append(
            py::make_tuple(k, kind, p.testIndex, p.trainIndex, p.distance));
      }
    }
  }
  return py::make_tuple(counts, pairs);
}

}  // namespace
}  // namespace tobrik

PYBIND11_MODULE(_tobrik, m) {
  using namespace tobrik;
  m.doc() = "The library calls behind the package tobrik (see help(tobrik)).";
  // The docstrings open with the signatures in Python's words.
  py::options options;
  options.disable_function_signatures();

  errorType = PyErr_NewExceptionWithDoc(
      "tobrik.Error",
      "A file that cannot be read or written, or does not hold what it "
      "should.\n\nstr(error) is the line the console tools print after "
      "'-E-'; errno is the system's error number when a system call failed, "
      "else None.",
      py::make_tuple(py::handle(PyExc_OSError), py::handle(PyExc_ValueError))
          .ptr(),
      nullptr);
  if (errorType == nullptr) throw py::error_already_set();
  m.attr("Error") = py::handle(errorType);
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
      py::object error = py::reinterpret_borrow<py::object>(errorType)(
          pathText(failure.message));
      // errno only: with strerror set as well, str() would be OSError's
      // "[Errno N] reason" instead of the line that names the file.
      if (failure.code != 0) error.attr("errno") = failure.code;
      PyErr_SetObject(errorType, error.ptr());
    }
  });

  py::class_<tbkImageSequence>(
      m, "Sequence", R"(An image sequence: image names under one directory.

A path of an image is the directory, "/", then its name.  Made by
read_sequence(); write_sequence() writes one.)")
      .def_property_readonly(
          "directory",
          [](const tbkImageSequence& s) { return pathText(fileDirectory(s)); },
          "The directory as the file gives it (its 'dir'; '' when it has "
          "none).")
      .def_property_readonly(
          "names",
          [](const tbkImageSequence& s) {
            py::list names(s.size());
            for (size_t i = 0; i < s.size(); ++i) {
              names[i] = pathText(s.nameView(i));
            }
            return names;
          },
          "The names of the images, in the file's order (a new list).")
      .def(
          "paths",
          [](const tbkImageSequence& s) {
            py::list paths(s.size());
            for (size_t i = 0; i < s.size(); ++i) {
              paths[i] =
                  pathText(s.getDirectory() + std::string(s.nameView(i)));
            }
            return paths;
          },
          "paths() -> list[str]\n\nThe path of every image, in order.")
      .def("__len__", &tbkImageSequence::size,
           "len(sequence): the number of images.")
      .def("__repr__", [](const tbkImageSequence& s) {
        return py::str("<tobrik.Sequence of {} images in {!r}>")
            .format(s.size(), pathText(fileDirectory(s)));
      });

  m.attr("Sequence").attr("__module__") = "tobrik";
  m.def("read_sequence", &readSequence, py::arg("path"),
        R"(read_sequence(path) -> Sequence

Reads the image sequence file at `path` (str or os.PathLike).
Raises tobrik.Error when it cannot be read or is no image sequence.)");
  m.def("write_sequence", &writeSequence, py::arg("path"), py::arg("directory"),
        py::arg("names"),
        R"(write_sequence(path, directory, names) -> None

Writes the image sequence file `path`, whole or not at all: `directory` as
its 'dir' and `names` (an iterable of str) in their order.  Raises
tobrik.Error when it cannot be written or when a name cannot be stored in
the file (a control byte, bytes that are not UTF-8).)");
  m.def("fingerprints", &fingerprints, py::arg("images"),
        py::arg("threads") = py::none(),
        py::arg("max_pixels") = kDefaultMaxPixels, py::arg("complete") = true,
        py::arg("any_orientation") = false, "See tobrik.fingerprints.");
  m.def("read_fingerprints", &readFingerprints, py::arg("files"),
        "See tobrik.read_fingerprints.");
  m.def("write_fingerprints", &writeFingerprints, py::arg("path"),
        py::arg("prints"), "See tobrik.write_fingerprints.");
  m.def("duplicate_folds", &duplicateFolds, "See tobrik.LeakFreeGroupKFold.");
  m.def("fold_leaks", &foldLeaks, "See tobrik.leaks.");
  m.def("fingerprint_dtype", &printsDtype,
        "The numpy dtype of a fingerprint array.");
}
