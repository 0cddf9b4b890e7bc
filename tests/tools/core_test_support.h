// Shared helpers of the tests that run the MySQL access layer and the
// verification core against the MariaDB servers of the `mariadb` fixture:
// an administrative connection for set-up SQL, the servers as SqlParam-style
// host texts, and a capture of the result log.
#pragma once

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/mariadb_env.h"
#include "log/log.h"

namespace core_test {

// The client library's process-wide set-up runs once, before any test
// starts a thread (as the program's main does before its compare threads).
struct MysqlLibraryInit {
    MysqlLibraryInit() { mysql_library_init(0, nullptr, nullptr); }
};
inline MysqlLibraryInit g_mysql_library_init;

inline const MariaDbServers& Servers() {
    static const MariaDbServers servers = LoadMariaDbServers();
    return servers;
}

// "127.0.0.1:<port>" of fixture server `i`.
inline std::string HostText(unsigned i) {
    return Servers().host + ":" + std::to_string(Servers().ports.at(i));
}

// The connection parameter (sync_audit's SqlParam: host, user, password,
// table list, is_tovrin) of fixture server `i`.
inline std::tuple<std::string, std::string, std::string, std::string, bool> ServerParam(
    unsigned i) {
    return {HostText(i), Servers().user, Servers().password, "", false};
}

// A port on 127.0.0.1 where nothing listens (bound, never listened on, and
// released: connecting to it is refused at once).
inline unsigned ClosedPort() {
    static const unsigned port = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return static_cast<unsigned>(ntohs(addr.sin_port));
    }();
    return port;
}

// An administrative connection to one fixture server, for set-up and checks.
class Admin {
public:
    explicit Admin(unsigned server) {
        const MariaDbServers& s = Servers();
        if (!s.ok) throw std::runtime_error(s.error);
        mysql_ = mysql_init(nullptr);
        if (mysql_real_connect(mysql_, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                               nullptr, s.ports.at(server), nullptr,
                               CLIENT_MULTI_STATEMENTS) == nullptr) {
            std::string err = mysql_error(mysql_);
            mysql_close(mysql_);
            throw std::runtime_error("admin connection failed: " + err);
        }
    }
    ~Admin() { mysql_close(mysql_); }
    Admin(const Admin&) = delete;
    Admin& operator=(const Admin&) = delete;

    // Runs a text of statements; throws with the server's message on failure.
    void Exec(const std::string& sql) {
        if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) fail(sql);
        do {
            MYSQL_RES* res = mysql_store_result(mysql_);
            if (res != nullptr) mysql_free_result(res);
        } while (nextResult(sql) == 0);
    }

    // Rows of the first result set, NULL as "<null>".
    std::vector<std::vector<std::string>> Query(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) fail(sql);
        MYSQL_RES* res = mysql_store_result(mysql_);
        if (res == nullptr) fail(sql);
        unsigned int n = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long* lens = mysql_fetch_lengths(res);
            std::vector<std::string> values;
            for (unsigned int i = 0; i < n; ++i) {
                values.push_back(row[i] ? std::string(row[i], lens[i]) : "<null>");
            }
            rows.push_back(values);
        }
        mysql_free_result(res);
        while (nextResult(sql) == 0) {
            MYSQL_RES* more = mysql_store_result(mysql_);
            if (more != nullptr) mysql_free_result(more);
        }
        return rows;
    }

    std::string Scalar(const std::string& sql) {
        auto rows = Query(sql);
        if (rows.empty() || rows[0].empty()) throw std::runtime_error("no value: " + sql);
        return rows[0][0];
    }

    MYSQL* Raw() { return mysql_; }

private:
    int nextResult(const std::string& sql) {
        int rc = mysql_next_result(mysql_);
        if (rc > 0) fail(sql);
        return rc;
    }
    [[noreturn]] void fail(const std::string& sql) {
        throw std::runtime_error(std::string("admin statement failed: ") + mysql_error(mysql_) +
                                 " in: " + sql);
    }

    MYSQL* mysql_ = nullptr;
};

// One rendered line of the result log.
struct LogEntry {
    std::string level;
    std::string function;
    std::string message;
};

// Starts the module's logger in a directory of its own; Finish() hands the
// logger over to a new file, waits until everything logged so far is
// written out, and returns the lines of the captured file.
class LogCapture {
public:
    explicit LogCapture(const std::string& name) : name_(name) {
        static std::atomic<int> counter{0};
        // Emptied first: process ids are reused, the logs outlive the test
        // runs and the logger appends to a file it finds, so lines an earlier
        // process with this id left here would read as logged now.
        dir_ = std::string(TOVRIN_BINARY_DIR) + "/tests/tools/logs/" + name + "-" +
               std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        asynclog::initialize(asynclog::GuaranteedLogger(), dir_, "/" + name_, 500);
    }

    std::vector<LogEntry> Finish() {
        asynclog::initialize(asynclog::GuaranteedLogger(), dir_, "/" + name_ + "-after", 500);
        asynclog::write_out_queued(std::chrono::minutes(1));
        std::vector<LogEntry> entries;
        for (const auto& file : std::filesystem::directory_iterator(dir_)) {
            const std::string fname = file.path().filename().string();
            if (fname.rfind(name_ + ".", 0) != 0) continue;
            std::ifstream in(file.path());
            std::string line;
            while (std::getline(in, line)) {
                LogEntry entry;
                if (parseLine(line, &entry)) {
                    entries.push_back(entry);
                } else if (!entries.empty()) {
                    entries.back().message += "\n" + line;  // a value with a line break
                }
            }
        }
        return entries;
    }

private:
    // "[time][LEVEL][thread][file:function:line] message"
    static bool parseLine(const std::string& line, LogEntry* entry) {
        size_t fields[4][2];
        size_t pos = 0;
        for (auto& field : fields) {
            if (pos >= line.size() || line[pos] != '[') return false;
            size_t close = line.find(']', pos);
            if (close == std::string::npos) return false;
            field[0] = pos + 1;
            field[1] = close;
            pos = close + 1;
        }
        if (pos >= line.size() || line[pos] != ' ') return false;
        std::string where = line.substr(fields[3][0], fields[3][1] - fields[3][0]);
        size_t last = where.rfind(':');
        if (last == std::string::npos || last == 0) return false;
        size_t before = where.rfind(':', last - 1);
        if (before == std::string::npos) return false;
        entry->level = line.substr(fields[1][0], fields[1][1] - fields[1][0]);
        entry->function = where.substr(before + 1, last - before - 1);
        entry->message = line.substr(pos + 1);
        return true;
    }

    std::string name_;
    std::string dir_;
};

// Messages of the entries of one level, in order.
inline std::vector<std::string> Messages(const std::vector<LogEntry>& entries,
                                         const std::string& level) {
    std::vector<std::string> out;
    for (const LogEntry& e : entries) {
        if (e.level == level) out.push_back(e.message);
    }
    return out;
}

// Runs `sql` on each of the three fixture servers.
inline void OnAll(const std::string& sql) {
    for (unsigned i = 0; i < 3; ++i) Admin(i).Exec(sql);
}

// Waits until `watcher`'s server shows a lookup of `db`.t waiting behind a lock, or
// `check` ended; true for the first.
inline bool LookupWaits(Admin& watcher, const std::string& db, std::future<bool>& check) {
    while (check.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        if (!watcher.Query("SELECT ID FROM INFORMATION_SCHEMA.PROCESSLIST WHERE INFO LIKE"
                           " 'SELECT % FROM `" + db + "`.`t` WHERE %' AND STATE LIKE"
                           " 'Waiting for table metadata lock%'")
                 .empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace core_test
