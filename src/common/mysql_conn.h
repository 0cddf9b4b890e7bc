// MySQL access layer of the verification program: connection settings, one
// connection object per server connection, and result objects that own
// copies of the fetched rows.
//
// Thread-safety: a CMysqlConn is used by one thread at a time.  The locked
// calls (sendStmtSafe, sendStmtRetry, sendStmtBatch, sendWrite) hold the
// object's mutex for their whole run, pauses included; sendStmt, connect,
// GetRawMysql and reads through the raw handle take no lock.  Result objects
// and rows are not shared between threads.
//
// The client library's process-wide initialisation (mysql_library_init) must
// have run before two threads connect at the same time.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cdc_error.h"

namespace tovrin {

// (error number, affected rows) of one statement that returned no result
// set: (0, n) succeeded changing n rows, (e, 0) failed with client error e.
using DmlResType = std::tuple<int, uint64_t>;

// Attempts of the retrying calls, and the pause after each failed one.
extern const int stmt_retries;
inline constexpr std::chrono::seconds kStmtRetryPause{1};

// Attempts of the connection factory GetMysqlConn, and the pause after each
// failed one.
inline constexpr int kFactoryConnectAttempts = 5;
inline constexpr std::chrono::seconds kFactoryConnectPause{2};

// The further pause of MetaMasterConn::Init after a node it cannot connect.
inline constexpr std::chrono::seconds kMetaNodePause{1};

// One fetched row: owned copies of its values and its own copy of the
// result's column-name map.  An SQL NULL, and a name the row does not have,
// read as the shared text "NULL".
class SqlResRow {
public:
    explicit SqlResRow(const std::map<std::string, int>& si_map);
    virtual ~SqlResRow();
    SqlResRow(const SqlResRow&) = delete;
    SqlResRow& operator=(const SqlResRow&) = delete;

    // Copies `field_num` values (null pointer = SQL NULL) of `lens` bytes each.
    void init(char** value, unsigned long* lens, uint32_t field_num);

    // NUL-terminated value of the named column; "NULL" for SQL NULL and for a
    // name this row has no value for.  A value holding NUL bytes reads only up
    // to its first NUL here: use GetValue for the full bytes.
    char* operator[](const char* name);
    // Value at a position; "NULL" past the row's end.
    char* operator[](size_t pos);
    // The row's values joined by ",", for diagnostics.
    std::string get_one_str();

    // Full bytes of the named column's value ("NULL" as above).
    std::string_view GetValue(const char* name) const;
    // True when the named column is SQL NULL or the row has no such column,
    // which tells them apart from a text that holds the letters NULL.
    bool IsNull(const char* name) const;

    // The full bytes of the value at `pos` (0: the result's first column);
    // none for SQL NULL and for a position past the row's end.  A value is
    // found by its place, whatever name the server gave its column.
    std::optional<std::string_view> ValueAt(size_t pos) const;

private:
    int positionOf(const char* name) const;

    char** result_ = nullptr;
    std::map<std::string, int> si_map_;
    uint32_t num_ = 0;
    size_t* lens_ = nullptr;  // byte length of each value (4 for SQL NULL)
};

// Result of one statement text: rows in fetch order, column maps, and the
// affected-row counts of the statements that returned no result set.
class MysqlResult {
public:
    MysqlResult() = default;
    virtual ~MysqlResult();
    MysqlResult(const MysqlResult&) = delete;
    MysqlResult& operator=(const MysqlResult&) = delete;

    // Takes a stored result set, appending its rows, and frees it.  True only
    // for a null result set.
    bool Parse(MYSQL_RES* raw_mysql_res);
    // Deletes the rows and empties the maps and pairs; keeps the type map
    // and the affected-row sum.
    void Clear();
    // Row at `index`, which must be below GetRowsNum().
    SqlResRow& operator[](unsigned int index);
    unsigned int GetRowsNum() const { return static_cast<unsigned int>(result_vec_.size()); }
    void SetAffectedNum(uint64_t affected_num) { affected_num_ = affected_num; }
    void AppendAffectRes(const DmlResType& res) { afnum_vec_.push_back(res); }
    // True when every given name is a column of the result.
    bool CheckFieldName(const std::vector<std::string>& field_names) const;
    DmlResType& GetAffectNumByIndex(unsigned int index);
    unsigned int GetAffectNumSize() const { return static_cast<unsigned int>(afnum_vec_.size()); }
    uint64_t GetAffectedNum() const { return affected_num_; }
    uint32_t GetFieldsNum() const { return fields_num_; }

private:
    uint64_t affected_num_ = 0;
    std::vector<SqlResRow*> result_vec_;
    std::map<std::string, int> column_index_map_;
    std::map<std::string, int> column_index_type_;
    std::map<int, std::string> index_column_map_;
    uint32_t fields_num_ = 0;
    std::vector<DmlResType> afnum_vec_;
};

// Connection settings; copied freely.
struct MysqlOption {
    std::string ip_;
    std::string port_str_;
    uint32_t port_num_ = 0;
    std::string user_;
    std::string pwd_;
    uint32_t timeout_sec_ = 10;          // read and write timeout
    uint32_t connect_timeout_sec_ = 10;
    std::string charset_ = "utf8mb4";
    std::string database_;               // empty: no default database
    std::string socket_file_;            // empty: TCP
    std::string time_zone_;              // empty: the server's; else every session's
    bool is_tovrin_ = false;
};

// One connection to one server.  Connects lazily, closes itself when the
// connection is lost and connects again at the next call.  Failures leave
// their reason in getErr(); successes keep the previous text.  Every session
// it opens lifts the server's default row limit (sql_select_limit) and
// statement time limit (max_statement_time, MariaDB), so reads are whole.
class CMysqlConn : public ErrorBase {
public:
    explicit CMysqlConn(const MysqlOption& option);
    ~CMysqlConn() override;
    CMysqlConn(const CMysqlConn&) = delete;
    CMysqlConn& operator=(const CMysqlConn&) = delete;

    // Opens the connection; false on success.
    bool connect();
    // Runs a NUL-terminated text of one or several statements.  Status: 0
    // success, 1 SQL error (connection stays open), 2 no connection or
    // connection lost (closed), -1 a result set could not be taken.  A
    // statement whose rows break off after its columns were sent (time-out,
    // KILL QUERY, an error raised by a row) fails with the server's text.
    int sendStmt(const char* stmt, size_t stmt_len, MysqlResult* result);
    // Under the mutex, up to stmt_retries attempts one second apart; false on
    // success.
    bool sendStmtSafe(const std::string& stmt, MysqlResult* result);
    bool sendStmtRetry(const char* stmt, size_t stmt_len, MysqlResult* result);
    // One attempt under the mutex; returns sendStmt's status.
    int sendStmtBatch(const char* stmt, size_t stmt_len, MysqlResult* result);
    // Under the mutex, runs statements that return no rows and appends one
    // pair per statement to `affect_rows`.  Status 0, 1 or 2.
    int sendWrite(const char* stmt, size_t stmt_len, std::vector<DmlResType>& affect_rows);

    // The client handle; null while not connected.
    MYSQL* GetRawMysql() { return mysql_conn_; }
    // ip ":" port.
    std::string GetMysqlHost() const;
    int getLastErrno() const { return last_errno_; }
    const std::string& getUser() const { return option_.user_; }
    const std::string& getPwd() const { return option_.pwd_; }

private:
    void close();
    // Closes the handle after a lost connection; sets status text and errno.
    int failStatement(const char* stmt);

    MYSQL* mysql_conn_ = nullptr;
    MysqlOption option_;
    int last_errno_ = 0;
    std::mutex mux_;
};

using CMysqlConnPtr = std::shared_ptr<CMysqlConn>;

// The client handle of `conn`, connecting it first when it is not connected
// (values are escaped for the connection they are sent on), with the
// attempts and pauses of a retrying statement call, so that escaping first
// never makes a statement give up sooner than it would have alone.  Null
// when the connection cannot be made; the reason is in conn.getErr().
MYSQL* ConnectedHandle(CMysqlConn& conn);

// True for the client error numbers after which a connection is unusable.
bool IsConnectionLostErrno(unsigned int err);

// Opens a connection with up to kFactoryConnectAttempts attempts,
// kFactoryConnectPause apart.  On
// failure returns an empty pointer and leaves the last attempt's reason in
// `errmsg` (a buffer of at least 1024 bytes).
CMysqlConnPtr GetMysqlConn(const std::string& hostaddr, int port, const std::string& user,
                           const std::string& pwd, const std::string& database, char* errmsg,
                           uint32_t rw_timeout, uint32_t conn_timeout);
CMysqlConnPtr GetMysqlConn(const std::string& hostaddr, const std::string& port_str,
                           const std::string& user, const std::string& pwd,
                           const std::string& database, char* errmsg, uint32_t rw_timeout,
                           uint32_t conn_timeout);

// Connection to the master node of a metadata cluster, found directly (one
// reachable node), through the cluster's configuration, or through its
// replication channel.  sendStmt holds the object's mutex, then the master
// connection's: always in that order.
class MetaMasterConn : public ErrorBase {
public:
    MetaMasterConn(const std::string& meta_dbs, const std::string& user, const std::string& pwd,
                   const std::string& database);
    ~MetaMasterConn() override = default;
    MetaMasterConn(const MetaMasterConn&) = delete;
    MetaMasterConn& operator=(const MetaMasterConn&) = delete;

    // Connects the nodes and chooses the master; false on success.
    bool Init();
    // Runs `sql` on the master, finding it first when there is none; false on
    // success.  A failure forgets the master.
    bool sendStmt(const std::string& sql, MysqlResult* result);
    const std::string& getUser() const { return user_; }
    const std::string& getPwd() const { return pwd_; }

private:
    bool getRbrMasterConn(const std::vector<CMysqlConnPtr>& mysql_conns);

    std::string meta_dbs_;
    std::string user_;
    std::string pwd_;
    std::string database_;
    CMysqlConnPtr mysql_conn_;
    std::mutex mux_;
};

}  // namespace tovrin
