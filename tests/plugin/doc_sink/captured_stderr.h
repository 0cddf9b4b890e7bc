// What the process writes to standard error while an object of this class
// lives: file descriptor 2 goes to a temporary file until text() is called.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class CapturedStderr {
public:
    CapturedStderr() {
        char path[] = "/tmp/doc_sink_stderr_XXXXXX";
        fd_ = mkstemp(path);
        EXPECT_GE(fd_, 0);
        if (fd_ < 0) return;
        unlink(path);
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~CapturedStderr() { text(); }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // Ends the capture (once) and returns what was written.
    const std::string& text() {
        if (saved_ < 0) return written_;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        char buf[4096];
        lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd_, buf, sizeof(buf))) > 0;) {
            written_.append(buf, static_cast<size_t>(n));
        }
        close(fd_);
        return written_;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string written_;
};

// What the driver wrote for the address option names "x<ESC>[2J<LF>FORGED
// LINE" and "zzplain": each warning on a line of its own, the outside text
// escaped, a plain name as it is.
inline void ExpectDriverWarningsEscaped(const std::string& written) {
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
    EXPECT_EQ(written.find("\nforged line"), std::string::npos) << written;
    EXPECT_NE(written.find(" WARNING:       mongoc: Unsupported URI option "
                           "\"x\\x1b[2j\\nforged line\"\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find(" WARNING:       mongoc: Unsupported URI option \"zzplain\"\n"),
              std::string::npos)
        << written;
}
