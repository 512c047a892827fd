// prismatte-render from a test, two ways. In a process of its own, as a user
// runs it from a shell: for what only a process shows (exit codes as the shell
// sees them, signals, resource limits, its environment, files left behind).
// In this process, through the entry its main calls, with what it writes to
// standard output and standard error captured: for its logic (frame lists,
// values, settings, messages), without the second or so every process of it
// spends loading its libraries. Both give the same Result.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/tool_run.h"
#include "tools/io/image_io.h"

namespace prismatte::test {

// The built renderer.
const char* RendererPath();

// The renderer's words run through the shell with standard input from
// /dev/null; env ("NAME=value ...", quoted by the caller) and prefix (such as
// a prlimit command) go in front. Its streams pass through files in dir.
Result RunRenderer(const std::vector<std::string>& args, const std::string& dir, const std::string& env = "",
                   const std::string& prefix = "");

// The same run in this process, in dir as its working directory; env's
// variables are set for the run and restored after it. One run at a time;
// its streams pass through files in dir.
Result RenderHere(const std::vector<std::string>& args, const std::string& dir,
                  const std::vector<std::pair<std::string, std::string>>& env = {});

// An image file read back, or written whole, failing the test if it cannot be.
tool::Image LoadImage(const std::string& path);
void SaveImage(const std::string& path, const tool::Image& image);

} // namespace prismatte::test
