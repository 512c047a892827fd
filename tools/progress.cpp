/*
 * Draws a one-line text progress bar with a count, a percentage and a time estimate. ProgressLine
 * builds the text from counts and elapsed time alone. Progress keeps the count and start time
 * behind a mutex and redraws the line in place with a carriage return, only on a terminal, until
 * Finish ends it.
 */
#include "tools/progress.h"

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace prismatte::tool {

std::string FormatDuration(double seconds)
{
    // Negative times count as zero and seconds are rounded, so 59.6 prints as "1:00".
    long s = std::lround(std::max(0.0, seconds));
    char buf[32];
    // From an hour up an hours field appears: 3725 seconds gives "1:02:05".
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string ProgressLine(int done, int total, double elapsedSeconds, int width)
{
    // A total under 1 counts as 1 so the divisions below never divide by zero. done is clamped so
    // the bar never overfills.
    total = std::max(total, 1);
    done = std::clamp(done, 0, total);
    char counts[64];
    // The done field is padded to the digits of total, so the bar stays put as done grows: 12 of
    // 48 gives " 12/48  25%".
    std::snprintf(counts, sizeof counts, " %*d/%d %3d%%", static_cast<int>(std::to_string(total).size()), done,
                  total, done * 100 / total);
    std::string tail = counts;
    // The time left is the mean time per finished frame over the frames to go.
    if (done == total)
        tail += "  " + FormatDuration(elapsedSeconds);
    else if (done > 0)
        tail += "  ETA " + FormatDuration(elapsedSeconds / done * (total - done));
    else
        tail += "  ETA -:--";
    // The bar takes the columns the tail leaves, but never fewer than 10, so a long tail can push
    // the line past width.
    int barWidth = std::max(10, width - static_cast<int>(tail.size()) - 2);
    // The product is taken in 64 bits so a large total cannot overflow: 12 of 48 on a 60-column
    // bar fills 15.
    int filled = static_cast<int>(static_cast<long long>(barWidth) * done / total);
    return "[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]" + tail;
}

Progress::Progress(int total, std::FILE* out)
    : out_(out), enabled_(out && isatty(fileno(out))), total_(total), start_(std::chrono::steady_clock::now())
{
    std::lock_guard<std::mutex> hold(lock_);
    Draw();
}

Progress::~Progress() { Finish(); }

void Progress::FrameDone()
{
    std::lock_guard<std::mutex> hold(lock_);
    ++done_;
    Draw();
}

void Progress::Finish()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (enabled_ && !finished_)
        std::fputc('\n', out_);
    finished_ = true;
}

void Progress::Draw()
{
    // Each caller holds lock_ while Draw runs.
    if (!enabled_ || finished_)
        return;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(out_, "\r%s", ProgressLine(done_, total_, elapsed).c_str());
    std::fflush(out_);
}

} // namespace prismatte::tool
