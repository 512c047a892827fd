// A file-creation mask for one scope, so tests of file modes do not depend on
// the mask of whoever runs them.
#pragma once

#include <sys/stat.h>

namespace prismatte::test {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

} // namespace prismatte::test
