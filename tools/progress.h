// A progress bar with an estimate of the time left, for sequences rendered
// on a terminal. Safe to call from several render threads.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace prismatte::tool {

// The bar's text after done of total frames in elapsed seconds, fitting in
// width columns: "[#####-----]  12/48  25%  ETA 0:07".
std::string ProgressLine(int done, int total, double elapsedSeconds, int width = 72);

// "m:ss" or "h:mm:ss".
std::string FormatDuration(double seconds);

class Progress {
public:
    // Draws to out only when it is a terminal.
    Progress(int total, std::FILE* out = stderr);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void FrameDone();
    // Ends the line so later messages start on their own.
    void Finish();

private:
    void Draw();

    std::mutex lock_;
    std::FILE* out_;
    bool enabled_;
    bool finished_ = false;
    int total_;
    int done_ = 0;
    std::chrono::steady_clock::time_point start_;
};

} // namespace prismatte::tool
