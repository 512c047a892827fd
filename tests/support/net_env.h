// Shared set-up of the updater and network tests: a test CA the platform
// layer trusts, a server certificate for 127.0.0.1, and private settings and
// temporary directories for this test process.
#pragma once

#include <string>
#include <vector>

#include "support/pki.h"

namespace prismatte::test {

struct NetEnv {
    Identity ca;
    Identity server;     // IP:127.0.0.1, signed by ca
    std::string caFile;  // ca's PEM
    std::string root;    // the test's own temporary tree
    std::string www;     // files the test server serves
};

// Made once per process: keys, CA file, and HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and TMPDIR
// pointing into a fresh directory; the platform layer trusts only the CA.
const NetEnv& Net();

} // namespace prismatte::test
