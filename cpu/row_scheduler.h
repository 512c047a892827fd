// Runs a row function over every row of a pass on a pool of worker threads.
#pragma once

#include <functional>
#include <thread>

namespace prismatte {

// What a row function returns: kRowDone, or the status that ends its pass.
// A row's own status comes back from the pass unchanged.
using RowStatus = int;
inline constexpr RowStatus kRowDone = 0;
inline constexpr RowStatus kRowOutOfMemory = 1;
// Anything else that lost the pass.
inline constexpr RowStatus kRowFailed = 2;

// One row of a pass; job is the record all rows of the pass share.
using RowFn = RowStatus (*)(void* job, int row);

using StartThreadFn = std::thread (*)(std::function<void()> body);

// min(hardwareThreads, 32) workers, the caller included, pulling rows from a
// shared counter, each row exactly once. A worker the system cannot start is
// not fatal: those already running and the caller share its rows. Running out
// of memory while starting one is kRowOutOfMemory, any other failure
// kRowFailed; a row that fails ends the pass with its status (rows already
// started finish). Every started worker is joined before returning, and
// nothing is thrown.
RowStatus RunRowPool(int rows, void* job, RowFn fn, unsigned hardwareThreads, StartThreadFn start = nullptr);

} // namespace prismatte
