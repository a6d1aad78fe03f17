// The tasks of ended runs, the same on every system: retired under the API
// lock, waited for and released outside it.
#include "platform/background.h"

#include "platform/platform.h"

namespace {

// Tasks whose run has ended and that have not been seen to return yet.
constexpr int ENDING_MAX = 16;
RwLock endingLock = RW_LOCK_INIT;
BackgroundTask *ending[ENDING_MAX];
int endingCount = 0;
bool abandoned = false;

BackgroundTask *takeEnding(int index) {
  lockExclusive(endingLock);
  BackgroundTask *task = index < endingCount ? ending[index] : nullptr;
  if (task) ending[index] = ending[--endingCount];
  unlockExclusive(endingLock);
  return task;
}

void putEnding(BackgroundTask *task) {
  lockExclusive(endingLock);
  if (endingCount < ENDING_MAX)
    ending[endingCount++] = task;
  else
    abandoned = true;
  unlockExclusive(endingLock);
}

}  // namespace

void retireBackground(BackgroundTask *task) {
  if (!task) return;
  stopBackground(*task);
  putEnding(task);
}

bool reapBackground(std::uint64_t deadline) {
  // Each task is taken off the list while it is waited for, so that two
  // threads ending runs at once never release the same one.
  BackgroundTask *kept[ENDING_MAX];
  int keptCount = 0;
  while (BackgroundTask *task = takeEnding(0)) {
    const std::uint64_t now = monotonicMs();
    const auto left = now >= deadline ? 0u : static_cast<std::uint32_t>(deadline - now);
    if (!onBackgroundThread(*task) && waitBackground(*task, left))
      releaseBackground(task);
    else
      kept[keptCount++] = task;
  }
  for (int i = 0; i < keptCount; ++i) putEnding(kept[i]);
  return keptCount == 0 && !abandoned;
}

bool backgroundTasksLeft() {
  lockExclusive(endingLock);
  const bool left = abandoned || endingCount > 0;
  unlockExclusive(endingLock);
  return left;
}
