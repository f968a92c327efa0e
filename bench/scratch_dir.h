// A scratch directory of a benchmark's own under the build's bench folder,
// made at first use and removed at exit by the process that made it (not by
// the children that run the machine in-process and exit).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

// The directory for name ("folder", "writeback"), the same one at every call.
inline const std::string &bench_scratch_dir(const std::string &name) {
    static std::map<std::string, std::string> dirs;
    auto found = dirs.find(name);
    if (found != dirs.end()) {
        return found->second;
    }
    std::string templ = std::string(BENCH_SCRATCH) + "/" + name + "-XXXXXX";
    if (!mkdtemp(&templ[0])) {
        perror("mkdtemp");
        exit(1);
    }
    if (dirs.empty()) {
        static pid_t owner = getpid();
        atexit([] {
            if (getpid() == owner) {
                for (const auto &entry : dirs) {
                    std::error_code ignored;
                    std::filesystem::remove_all(entry.second, ignored);
                }
            }
        });
    }
    return dirs[name] = templ;
}
