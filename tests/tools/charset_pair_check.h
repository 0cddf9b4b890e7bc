// Generated texts in columns whose character sets differ between the source
// and the targets: whether a table passes must be the servers' own answer to
// whether both hold the same characters, which they tell by converting both
// values into utf8mb4 (which holds every character of every set).  The
// target's values are the source's converted by the target (a migration,
// where a character the target's set lacks becomes '?'), or the texts
// written into each side on their own.  Source: fixture server 0; targets:
// servers 1 and 2.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core_test_support.h"
#include "sync_globals.h"
#include "table_compare.h"

namespace core_test {

struct CharsetPairCheck {
    std::string db;                                          // created and dropped here
    std::vector<std::pair<const char*, const char*>> sets;  // source set, target set
    std::vector<const char*> characters;                     // UTF-8, to draw texts from
    unsigned seed = 0;
    std::string column_type;  // of the compared column, "VARCHAR(16)" or "TEXT"
    // With more than 1, about every other text is the drawn one repeated so
    // many times: long enough to be matched by its digest.
    int repeat = 1;

    // Checks 8 texts per pair of sets; counts the tables that must pass and
    // those that must fail.
    void Run(unsigned& passes, unsigned& fails) const {
        std::mt19937 random(seed);
        for (unsigned i = 0; i < 3; ++i) {
            Admin(i).Exec("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db);
        }
        Admin oracle(0);
        unsigned n = 0;
        for (const auto& [source_set, target_set] : sets) {
            for (int k = 0; k < 8; ++k) {
                std::string drawn;
                const int length = 1 + static_cast<int>(random() % 4);
                for (int c = 0; c < length; ++c) drawn += characters[random() % characters.size()];
                std::string text = drawn;
                if (repeat > 1 && random() % 2 == 0) {
                    for (int r = 1; r < repeat; ++r) text += drawn;
                }
                CheckOne(oracle, db + ".t" + std::to_string(n++), source_set, target_set, text,
                         k % 2 == 0, k % 4 < 2, passes, fails);
            }
        }
        for (unsigned i = 0; i < 3; ++i) Admin(i).Exec("DROP DATABASE " + db);
    }

private:
    static std::string Hex(const std::string& bytes) {
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (unsigned char c : bytes) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        return hex;
    }

    void CheckOne(Admin& oracle, const std::string& table, const std::string& source_set,
                  const std::string& target_set, const std::string& text, bool migrated,
                  bool keyed, unsigned& passes, unsigned& fails) const {
        const std::string utf8 = "_utf8mb4 X'" + Hex(text) + "'";
        const std::string columns =
            std::string(keyed ? "id INT PRIMARY KEY, " : "id INT, ") + "a " + column_type;
        auto create = [&](const std::string& set) {
            return "CREATE TABLE " + table + " (" + columns + " CHARACTER SET " + set + ")";
        };
        // Without strict mode, a character a set lacks is stored as '?'.
        const std::string lax = "SET sql_mode=''; ";
        Admin(0).Exec(lax + create(source_set) + "; INSERT INTO " + table +
                      " VALUES (1, CONVERT(" + utf8 + " USING " + source_set + "))");
        const std::string stored_hex = Admin(0).Scalar("SELECT HEX(a) FROM " + table);
        const std::string target_value =
            migrated
                ? "CONVERT(_" + source_set + " X'" + stored_hex + "' USING " + target_set + ")"
                : "CONVERT(" + utf8 + " USING " + target_set + ")";
        for (unsigned i = 1; i < 3; ++i) {
            Admin(i).Exec(lax + create(target_set) + "; INSERT INTO " + table + " VALUES (1, " +
                          target_value + ")");
        }
        const std::string target_hex = Admin(1).Scalar("SELECT HEX(a) FROM " + table);
        const bool same = oracle.Scalar("SELECT CAST(CONVERT(_" + source_set + " X'" + stored_hex +
                                        "' USING utf8mb4) AS BINARY) = CAST(CONVERT(_" +
                                        target_set + " X'" + target_hex +
                                        "' USING utf8mb4) AS BINARY)") == "1";
        (same ? passes : fails) += 1;
        LogCapture log("charsets");
        const bool failed = CompareData(table);
        const std::vector<std::string> crit = Messages(log.Finish(), "CRIT");
        EXPECT_EQ(!same, failed) << table << " " << source_set << " " << stored_hex.substr(0, 40)
                                 << " against " << target_set << " " << target_hex.substr(0, 40)
                                 << (crit.empty() ? "" : ": " + crit.front());
        if (failed && !crit.empty()) {
            EXPECT_NE(std::string::npos,
                      crit[0].find(source_set + " on the source, " + target_set + " on the target"))
                << crit[0];
        }
    }
};

}  // namespace core_test
