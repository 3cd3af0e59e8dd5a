// CrossSplitSettings: everything one crossSplit run is told on its command
// line.  Every text is taken from its argument unchanged.
#ifndef TOBRIK_APPS_CROSSSPLIT_CROSSSPLITSETTINGS_H_
#define TOBRIK_APPS_CROSSSPLIT_CROSSSPLITSETTINGS_H_

#include <optional>
#include <string>

namespace tobrik {

struct CrossSplitSettings {
  std::string imageSeq;           // input image sequence file
  std::string foldLabels;         // fold label file
  std::string outputFolder;       // receives the fold directories
  std::string foldName = "fold";  // -foldName: fold directory name before k
  bool createDir = false;         // -createDir: make each fold directory
  // -globalPath: directory written into every output sequence.  Given but
  // empty differs from absent, which keeps the input sequence's directory.
  std::optional<std::string> globalPath;
  std::optional<std::string> prefix;  // -prefix: before both file names
};

}  // namespace tobrik

#endif  // TOBRIK_APPS_CROSSSPLIT_CROSSSPLITSETTINGS_H_
