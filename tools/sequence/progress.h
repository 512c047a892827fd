// Progress of a sequence. On a terminal a bar with the frame rate and an
// estimate of the time left; elsewhere (a log, a farm task) one line per
// finished frame. Safe to call from several render threads.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "tools/system/messages.h"

namespace prismatte::tool {

// The bar's text after done of total frames in elapsed seconds, fitting in
// width columns: "[#####-----]  12/48  25%  3.1 fps  ETA 0:07". Only the
// rendered frames (done, when negative) count for the rate and the estimate,
// so frames kept as they were do not make the rest look fast.
std::string ProgressLine(int done, int total, double elapsedSeconds, int width = 72, int rendered = -1);

// "m:ss" or "h:mm:ss".
std::string FormatDuration(double seconds);

// The line for one finished frame where there is no bar:
// "prismatte-render: frame 12 (3/48) in 0.41 s: out.0012.exr", or "kept"
// instead of the time for a frame left as it was.
std::string FrameLine(long frame, int done, int total, double seconds, bool kept, const std::string& file);

class Progress {
public:
    enum class Style { Bar, Lines, None };
    // The style out calls for: a bar on a terminal, lines elsewhere,
    // nothing when quiet.
    static Style StyleFor(std::FILE* out);

    Progress(int total, std::FILE* out = stderr);
    Progress(int total, std::FILE* out, Style style);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A frame has been written (kept: left as it was) after seconds of work.
    void FrameDone(long frame, double seconds, bool kept, const std::string& file);
    // Ends the bar so later messages start on their own line.
    void Finish();

private:
    void Draw();

    std::mutex lock_;
    std::FILE* out_;
    Style style_;
    bool finished_ = false;
    int total_;
    int done_ = 0;
    int rendered_ = 0;
    std::chrono::steady_clock::time_point start_;
};

} // namespace prismatte::tool
