#pragma once

// A file under $TMPDIR (or /tmp) that lives for one benchmark run.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "hub/fatal_error.hpp"

class TemporaryFile {
public:
    // Creates the file and hands its descriptor to `fill`, which writes its bytes; the descriptor is closed after.
    TemporaryFile(const char* name, const std::function<void(int)>& fill) {
        const char* base = std::getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
        const int file = ::mkstemp(path_.data());
        if (file < 0) quorvan::fatal_error("cannot create the benchmark's file " + path_);
        fill(file);
        ::close(file);
    }
    ~TemporaryFile() { ::unlink(path_.c_str()); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};
