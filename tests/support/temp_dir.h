// A fresh directory for a test's files, in $TMPDIR (or /tmp when that is
// unset or empty), removed with everything in it when the object goes.
//
// Header only, so that the unit tests use it without the rest of the test
// support.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

class temp_dir {
  public:
    temp_dir() {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/cpmbox-test-XXXXXX";
        if (!mkdtemp(&templ[0])) {
            throw std::runtime_error("mkdtemp failed in " + templ);
        }
        path_ = templ;
    }
    ~temp_dir() {
        // Tests may leave read-only directories behind; give write back first.
        std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "could not remove %s\n", path_.c_str());
        }
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The names in a directory, without . and .. (none if it cannot be read).
inline std::set<std::string> dir_names(const std::string &path) {
    std::set<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}
