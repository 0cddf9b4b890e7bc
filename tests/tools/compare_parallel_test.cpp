// Several compare threads at once, each on its own tables, as the program
// runs them.
#include <gtest/gtest.h>

#include <thread>

#include "core_test_support.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace {

using core_test::Admin;
using core_test::Servers;

// Four threads each compare a keyed table and a keyless table of their own, and only the keyed
// table changed on one target should report a difference.
TEST(CompareParallelTest, ThreadsCompareTheirOwnTables) {
    ASSERT_TRUE(Servers().ok) << Servers().error;
    core_test::LogCapture log("tc_parallel");
    const int kThreads = 4;
    // Servers 0 to 2 each get, per thread, t<i> with 300 keyed rows and t<i>n with 100 keyless
    // rows filled from the seq_1_to_300 and seq_1_to_100 sequences.
    for (unsigned s = 0; s < 3; ++s) {
        Admin admin(s);
        admin.Exec("DROP DATABASE IF EXISTS tc_par; CREATE DATABASE tc_par");
        for (int i = 0; i < kThreads; ++i) {
            const std::string t = "tc_par.t" + std::to_string(i);
            admin.Exec("CREATE TABLE " + t + " (id INT PRIMARY KEY, v INT);"
                       "INSERT INTO " + t + " SELECT seq, seq FROM tc_par.seq_1_to_300;"
                       "CREATE TABLE " + t + "n (id INT, v INT);"
                       "INSERT INTO " + t + "n SELECT seq, seq FROM tc_par.seq_1_to_100");
        }
    }
    // Thread 3's key table differs in the last target.
    Admin(2).Exec("UPDATE tc_par.t3 SET v=0 WHERE id=300");

    // CompareData reads these globals, so they are set before any thread starts.
    src_db_param = core_test::ServerParam(0);
    dst_db_params = {core_test::ServerParam(1),
                     core_test::ServerParam(2)};
    // Each thread writes only its own row, so no lock is needed, and the rows are read only after
    // every join.
    bool failed[kThreads][2] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &failed] {
            const std::string t = "tc_par.t" + std::to_string(i);
            failed[i][0] = CompareData(t);
            failed[i][1] = CompareData(t + "n");
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(i == 3, failed[i][0]) << i;
        EXPECT_FALSE(failed[i][1]) << i;
    }
    // The logger is flushed before the databases are dropped.
    log.Finish();
    for (unsigned s = 0; s < 3; ++s) Admin(s).Exec("DROP DATABASE tc_par");
}

}  // namespace
