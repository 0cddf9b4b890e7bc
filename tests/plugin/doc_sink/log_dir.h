// Reading back what a sink's logger wrote into its log directory.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

// How often `what` occurs in `text` (overlapping occurrences count).
inline size_t CountOccurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Every log file of `dir`, concatenated.  The logger's writer thread writes
// asynchronously, so this waits (up to 20 s) until `wanted` shows up `times`
// times, and returns what is there either way.
inline std::string WaitForLogText(const std::string& dir, const std::string& wanted,
                                  size_t times = 1) {
    std::string all;
    for (int i = 0; i < 400; ++i) {
        all.clear();
        DIR* d = opendir(dir.c_str());
        if (d != nullptr) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream in(dir + "/" + e->d_name);
                std::stringstream ss;
                ss << in.rdbuf();
                all += ss.str();
            }
            closedir(d);
        }
        if (CountOccurrences(all, wanted) >= times) break;
        usleep(50000);
    }
    return all;
}
