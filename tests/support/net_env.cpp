#include "support/net_env.h"

#include <cstdlib>
#include <sys/stat.h>

#include "platform/settings.h"

namespace prismatte::test {

const NetEnv& Net()
{
    static const NetEnv env = [] {
        NetEnv e;
        e.ca = MakeCa("Prismatte Test CA");
        e.server = MakeServer(e.ca, "IP:127.0.0.1");
        // This still uses the TMPDIR in place before the call; only later temporary directories
        // land under root/tmp.
        e.root = MakeTempDir("prismatte-net");
        e.caFile = e.root + "/ca.pem";
        WriteFile(e.caFile, e.ca.CertPem());
        e.www = e.root + "/www";
        // cache is only named in XDG_CACHE_HOME, not created here.
        for (const char* d : {"/www", "/home", "/config", "/tmp"})
            mkdir((e.root + d).c_str(), 0700);
        setenv("HOME", (e.root + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (e.root + "/config").c_str(), 1);
        setenv("TMPDIR", (e.root + "/tmp").c_str(), 1);
        setenv("XDG_CACHE_HOME", (e.root + "/cache").c_str(), 1);
        platform::testing::SetCaFile(e.caFile);
        return e;
    }();
    return env;
}

} // namespace prismatte::test
