// The fold audit: checks a split for what most often ruins a cross-validation
// experiment, and says so in warning lines.  It changes nothing of the split.
//
// auditFolds() computes a plain report (counts and first examples per check)
// from the split and the input sequence; logFoldAudit() turns it into
// at most one warning line per fold and check, or one line per check.
//
// Thread safety: auditFolds() and the text functions only read their
// arguments, so threads may audit at once; logFoldAudit() goes through the
// logger, which may be called from several threads.
#ifndef TOBRIK_FOLDS_FOLDAUDIT_H_
#define TOBRIK_FOLDS_FOLDAUDIT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "folds/foldLabels.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// A count, and the first image (index and name) it counts.
struct AuditImages {
  size_t count = 0;
  size_t firstIndex = 0;
  std::string firstName;
};

// A count of scenes, and the first one (counting from 1, as the scene lines).
struct AuditScenes {
  size_t count = 0;
  size_t firstScene = 0;
  int32_t firstStart = 0, firstEnd = 0;  // its range
};

struct FoldAuditReport {
  // Images that are training and test data in the same fold, per fold
  // index; only folds with such images are listed.
  struct Leak {
    int fold;  // 0-based
    AuditImages images;
  };
  std::vector<Leak> leaks;
  std::vector<int> foldsWithoutTest;      // 0-based; only with images
  std::vector<int> foldsWithoutTraining;  // 0-based; only with images
  AuditImages uncovered;                  // in no scene, so in no fold
  AuditScenes outsideSequence;  // reach below 0 or past the last image
  AuditScenes reversed;         // start after end: cover nothing
  // Images whose name stands earlier in the sequence; firstEarlier is the
  // index of the earlier one for the first such image.
  AuditImages repeatedNames;
  size_t firstEarlier = 0;
  size_t imageCount = 0;  // none: a warning of its own
  int foldCount = 0;      // none: a warning of its own

  // Returns true when no check found anything.
  bool clean() const;
};

// Returns the report for `split` of `input`.  Costs
// images + scenes x log scenes + the fold lists of the runs of images.
FoldAuditReport auditFolds(const Split& split, const tbkImageSequence& input);

// The repeated-name check alone, filling report.repeatedNames and
// firstEarlier.  findRepeatedNames() compares neighbours while the names are
// sorted, the common case, and switches to hashRepeatedNames() (one hash
// table over all names, any order) at the first pair out of order; both give
// the same report.  auditFolds() calls findRepeatedNames().
void findRepeatedNames(const tbkImageSequence& input, FoldAuditReport& report);
void hashRepeatedNames(const tbkImageSequence& input, FoldAuditReport& report);

// Returns the warning lines for `report`, in the order of its fields; none
// for a clean report.
std::vector<std::string> foldAuditLines(const FoldAuditReport& report);

// Logs each line of foldAuditLines() as a warning, when warnings are on.
void logFoldAudit(const FoldAuditReport& report);

// The audit's phrasing, for checks that report in its style: returns
// "fold 2 (index 1)" for fold index 1, 'image 5, "a.png"' (the name made
// printable), and "1 image" / "3 images" from `one` and `many`.
std::string auditFoldText(int fold);
std::string auditImageText(size_t index, std::string_view name);
std::string auditCount(size_t count, const char* one, const char* many);

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_FOLDAUDIT_H_
