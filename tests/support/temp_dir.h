// A fresh directory for a test's files, in $TMPDIR (or /tmp when that is
// unset or empty), removed with everything in it when the object goes.
//
// Header only, so that the unit tests use it without the rest of the test
// support.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
        namespace fs = std::filesystem;
        // Tests may leave read-only directories behind: each directory gets
        // its owner's rights back before the walk goes into it, so that
        // remove_all can empty it. Links are neither followed nor changed.
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::recursive_directory_iterator it(path_, ec), end;
        while (!ec && it != end) {
            std::error_code kind;
            if (it->symlink_status(kind).type() == fs::file_type::directory)
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, kind);
            it.increment(ec);
        }
        fs::remove_all(path_, ec);
        if (ec) std::fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), ec.message().c_str());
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
