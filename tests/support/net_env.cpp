#include "support/net_env.h"

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

#include "platform/settings.h"

namespace testsupport {

const NetEnv& Net()
{
    static const NetEnv env = [] {
        NetEnv e;
        e.ca = MakeCa("Prismatte Test CA");
        e.server = MakeServer(e.ca, "IP:127.0.0.1");
        e.root = MakeTempDir("net");
        e.caFile = e.root + "/ca.pem";
        WriteFile(e.caFile, e.ca.CertPem());
        e.www = e.root + "/www";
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

std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

} // namespace testsupport
