/*
 * Reports a sequence's progress on one stream, as a bar redrawn in place or as one line per frame,
 * with the style fixed when a Progress is made. The constructor, FrameDone and Finish each hold
 * lock_ while they touch the counts or the stream, so render threads may report at the same time.
 * Finish closes the bar with one newline and stops all later output, and the destructor calls it.
 */
#include "tools/sequence/progress.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <unistd.h>

namespace prismatte::tool {

std::string FormatDuration(double seconds)
{
    // Negative times show as 0:00, and seconds round to the nearest: 3725 gives 1:02:05, and 75
    // gives 1:15.
    long s = std::lround(std::max(0.0, seconds));
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string ProgressLine(int done, int total, double elapsedSeconds, int width, int rendered)
{
    total = std::max(total, 1);
    done = std::clamp(done, 0, total);
    // A negative rendered counts every done frame as rendered.
    rendered = rendered < 0 ? done : std::min(rendered, done);
    char counts[64];
    // done is padded to the number of digits in total so the text keeps its width: 7 of 48 gives "
    // 7/48  14%".
    std::snprintf(counts, sizeof counts, " %*d/%d %3d%%", static_cast<int>(std::to_string(total).size()), done,
                  total, done * 100 / total);
    std::string tail = counts;
    if (rendered > 0 && elapsedSeconds > 0) {
        // 12 frames in 3.87 s give 3.10 fps; with 36 frames to go, the estimate is 3.87 / 12 * 36
        // = 11.6 s, shown as 0:12.
        const double fps = rendered / elapsedSeconds;
        char rate[32];
        std::snprintf(rate, sizeof rate, fps < 10 ? "  %.2f fps" : "  %.1f fps", fps);
        tail += rate;
    }
    // The time left is the mean time per rendered frame over the frames to go.
    if (done == total)
        tail += "  " + FormatDuration(elapsedSeconds);
    else if (rendered > 0)
        tail += "  ETA " + FormatDuration(elapsedSeconds / rendered * (total - done));
    else
        tail += "  ETA -:--";
    // The bar gets the width the text leaves, less the two brackets, but never fewer than 10
    // columns.
    int barWidth = std::max(10, width - static_cast<int>(tail.size()) - 2);
    int filled = static_cast<int>(static_cast<long long>(barWidth) * done / total);
    return "[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]" + tail;
}

std::string FrameLine(long frame, int done, int total, double seconds, bool kept, const std::string& file)
{
    char what[96];
    if (kept)
        std::snprintf(what, sizeof what, "frame %ld (%d/%d) kept", frame, done, total);
    else
        std::snprintf(what, sizeof what, "frame %ld (%d/%d) in %.2f s", frame, done, total, seconds);
    return std::string("prismatte-render: ") + what + ": " + file;
}

Progress::Style Progress::StyleFor(std::FILE* out)
{
    // Quiet is read only here, so -q must be set before a Progress is made.
    if (Quiet() || !out)
        return Style::None;
    return isatty(fileno(out)) ? Style::Bar : Style::Lines;
}

Progress::Progress(int total, std::FILE* out) : Progress(total, out, StyleFor(out)) {}

Progress::Progress(int total, std::FILE* out, Style style)
    : out_(out), style_(out ? style : Style::None), total_(total), start_(std::chrono::steady_clock::now())
{
    std::lock_guard<std::mutex> hold(lock_);
    Draw();
}

Progress::~Progress() { Finish(); }

void Progress::FrameDone(long frame, double seconds, bool kept, const std::string& file)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Kept frames move the bar but do not count toward the rate.
    ++done_;
    if (!kept)
        ++rendered_;
    if (style_ == Style::Lines && !finished_) {
        std::fprintf(out_, "%s\n", FrameLine(frame, done_, total_, seconds, kept, file).c_str());
        std::fflush(out_);
    }
    Draw();
}

void Progress::Finish()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (style_ == Style::Bar && !finished_)
        std::fputc('\n', out_);
    finished_ = true;
}

void Progress::Draw()
{
    if (style_ != Style::Bar || finished_)
        return;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // \r returns to the start of the line, so each draw overwrites the last one.
    std::fprintf(out_, "\r%s", ProgressLine(done_, total_, elapsed, 72, rendered_).c_str());
    std::fflush(out_);
}

} // namespace prismatte::tool
