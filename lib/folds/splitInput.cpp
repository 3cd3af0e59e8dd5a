#include "splitInput.h"

#include "tbkLogger.h"

namespace tobrik {

std::string foldCountProblem(int folds) {
  if (folds < 0) {
    return "fold count " + std::to_string(folds) + " is negative";
  }
  if (folds > kMaxFoldCount) {
    return "fold count " + std::to_string(folds) + " is more than the " +
           std::to_string(kMaxFoldCount) + " folds crossSplit can make";
  }
  return {};
}

SplitInputResult loadSplitInput(const std::string& imagesPath,
                                const std::string& labelsPath,
                                const std::string& refusal, SplitInput& input,
                                const SplitInputSteps& steps) {
  SplitInputResult result;
  auto stop = [&](SplitInputStop where, std::string error) {
    result.stop = where;
    result.error = std::move(error);
    return result;
  };
  result.labels = readFoldLabels(labelsPath, input.split);
  if (steps.labelsRead) steps.labelsRead(result.labels);
  if (!result.labels.ok()) {
    return stop(SplitInputStop::kLabels,
                foldLabelErrorText(labelsPath, result.labels));
  }
  std::string problem = foldCountProblem(result.labels.foldCount);
  if (!problem.empty()) {
    return stop(SplitInputStop::kFoldCount, refusal + ": " + problem);
  }
  if (steps.beforeImages) {
    problem = steps.beforeImages(input.split);
    if (!problem.empty()) return stop(SplitInputStop::kChecks, problem);
  }
  tbkLoadStatus loaded = input.images.load(imagesPath);
  if (!loaded) {
    return stop(SplitInputStop::kImages,
                refusal + ": cannot read image sequence " +
                    tbkPrintable(imagesPath) + ": " + loaded.reason);
  }
  return result;
}

}  // namespace tobrik
