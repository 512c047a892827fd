// The seam through which tests point the updater at their own site and
// clock. The shipped module keeps these hidden and never calls them.
#pragma once

#include <functional>
#include <string>

namespace updater::testing {

// Host (and port) of the vendor site: "127.0.0.1:4433". "" restores the
// build's host name.
void SetSiteHost(const std::string& host);
// Seconds since the epoch; null restores the system clock.
void SetClock(std::function<long long()> now);
// What unloading the module and quitting do: every thread of the updater is
// told to stop and joined; none starts afterwards until Reset.
void StopThreads();
// Back to the state of a fresh process (store, steps, once-per-process
// decisions). Only while no check or update runs.
void Reset();
// Waits until no background check and no update worker runs; false when
// that did not happen within the time.
bool WaitIdle(double seconds);

} // namespace updater::testing
