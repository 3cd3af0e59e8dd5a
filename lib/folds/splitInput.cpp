/*
 * Runs the steps of loading a split in order and leaves at the first that fails. Every step
 * reports through one result, so the label read stays in it when a later step stops. What was read
 * by then remains in the caller's input.
 */
#include "folds/splitInput.h"

#include "tobrik/tbkLogger.h"

namespace tobrik {

// Zero passes, and so does kMaxFoldCount itself; -1 and kMaxFoldCount + 1 are refused.
Status checkFoldCount(int folds) {
  if (folds < 0) {
    return Status::failure("fold count " + std::to_string(folds) +
                           " is negative");
  }
  if (folds > kMaxFoldCount) {
    return Status::failure(
        "fold count " + std::to_string(folds) + " is more than the " +
        std::to_string(kMaxFoldCount) + " folds crossSplit can make");
  }
  return Status();
}

SplitInputResult loadSplitInput(const std::string& imagesPath,
                                const std::string& labelsPath,
                                const std::string& refusal, SplitInput& input,
                                const SplitInputSteps& steps) {
  SplitInputResult result;
  auto stop = [&](SplitInputStop where, Status status) {
    result.stop = where;
    result.status = std::move(status);
    return result;
  };
  result.labels = readFoldLabels(labelsPath, input.split);
  if (steps.labelsRead) steps.labelsRead(result.labels);
  if (!result.labels.ok()) {
    return stop(SplitInputStop::kLabels, result.labels.status);
  }
  // Judged before beforeImages runs, so that hook can rely on a fold count from 0 to
  // kMaxFoldCount.
  Status counted = checkFoldCount(result.labels.foldCount);
  if (!counted)
    return stop(SplitInputStop::kFoldCount, counted.within(refusal));
  // A failure from here goes out without `refusal` in front, so the hook must word the whole line.
  if (steps.beforeImages) {
    Status checked = steps.beforeImages(input.split);
    if (!checked) return stop(SplitInputStop::kChecks, std::move(checked));
  }
  tbkLoadStatus loaded = steps.warnUnreadSequence
                             ? input.images.load(imagesPath)
                             : input.images.loadQuietly(imagesPath);
  if (!loaded) {
    return stop(SplitInputStop::kImages,
                Status::failure(loaded.reason)
                    .within(refusal + ": cannot read image sequence " +
                            tbkPrintable(imagesPath)));
  }
  // No step called stop(), so the result still has its initial kNone and ok() is true.
  return result;
}

}  // namespace tobrik
