// A sink object called directly (default ABI) with its log directory, for
// the tests of Init and of the client it builds.  Nothing is sent to a
// server before the first flush, so no server is needed.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/doc_sink/doc_sink.h"
#include "plugin/doc_sink/log_dir.h"

namespace tovrin {

class DocSinkInit : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/doc_sink_init_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        sink_.Close("ch", "udf");
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string param(const std::string& members) {
        return "{\"log_path\":\"" + dir_ + "\"," + members + "}";
    }
    std::string logText(const std::string& wanted) { return WaitForLogText(dir_, wanted); }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        }
        closedir(d);
        return out;
    }

    std::string dir_;
    CEventMongo sink_;
};

}  // namespace tovrin
