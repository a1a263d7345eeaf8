/*
 * Checks start options against each other from their values alone, so a path that passes may still
 * not exist.
 */
#include "QNProcessRunner.h"

bool QNProcessRunner::isValid(const QNSpawnOptions& options) {
  if (options.arguments.empty() || options.arguments.front().empty() ||
      options.arguments.front().front() != '/') {
    return false;
  }
  if (options.captureOutput && options.detached) return false;
  if (options.runAs &&
      (!options.detached || options.runAs->userId <= 0 || options.runAs->groupId <= 0)) {
    return false;
  }
  // A limit of 0 passes; a negative one does not.
  if (options.startTimeout && (!options.detached || options.startTimeout->count() < 0)) {
    return false;
  }
  return true;
}
