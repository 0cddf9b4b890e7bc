#include "common/mysql_conn.h"

#include <errmsg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/always_assert.h"
#include "common/util.h"

namespace tovrin {

const int stmt_retries = 5;

namespace {

// The one text every SQL NULL and every unknown name reads as.  No row owns it.
char g_null_text[] = "NULL";
constexpr size_t kNullTextLen = 4;

// Code of a result set that the result object refused.
constexpr int kParseResultErrcode = 80010;

// The largest row limit the server accepts, no limit on the rows a
// statement may examine (a server-wide max_join_size refuses every larger
// statement, SELECT COUNT(*) included, unless sql_big_selects is on), and no
// statement time limit.  max_statement_time exists on MariaDB only: the
// executable comment keeps the statement valid on a MySQL server.
constexpr char kWholeResultsCommand[] =
    "SET sql_select_limit=18446744073709551615, sql_big_selects=1"
    " /*M!100101 , max_statement_time=0 */";

// Values as stored: PAD_CHAR_TO_FULL_LENGTH in a server's sql_mode pads every
// CHAR value it sends with blanks to the column's length, so two servers
// that hold the same value would send different texts.  The rest of the
// server's sql_mode is kept.
constexpr char kStoredValuesCommand[] =
    "SET sql_mode=TRIM(BOTH ',' FROM REPLACE(REPLACE(@@sql_mode, 'PAD_CHAR_TO_FULL_LENGTH', ''),"
    " ',,', ','))";

// `charset` when it can only be a character set's name, else utf8mb4.
std::string sessionCharset(const std::string& charset) {
    if (charset.empty()) return "utf8mb4";
    for (char c : charset) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_';
        if (!ok) return "utf8mb4";
    }
    return charset;
}

}  // namespace

bool IsConnectionLostErrno(unsigned int err) {
    switch (err) {
        case 2000:   // CR_UNKNOWN_ERROR
        case 2006:   // CR_SERVER_GONE_ERROR
        case 2013:   // CR_SERVER_LOST
        case 2014:   // CR_COMMANDS_OUT_OF_SYNC
        case 4031:   // ER_CLIENT_INTERACTION_TIMEOUT
        case 13730:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- SqlResRow

SqlResRow::SqlResRow(const std::map<std::string, int>& si_map) : si_map_(si_map) {}

SqlResRow::~SqlResRow() {
    if (result_ != nullptr) {
        for (uint32_t i = 0; i < num_; ++i) {
            if (result_[i] != g_null_text) delete[] result_[i];
        }
        delete[] result_;
    }
    delete[] lens_;
}

void SqlResRow::init(char** value, unsigned long* lens, uint32_t field_num) {
    num_ = field_num;
    if (field_num == 0) return;
    result_ = new char*[field_num];
    lens_ = new size_t[field_num];
    for (uint32_t i = 0; i < field_num; ++i) {
        if (value[i] == nullptr) {
            result_[i] = g_null_text;
            lens_[i] = kNullTextLen;
            continue;
        }
        // Lengths are taken whole: a value is copied with every byte it has,
        // NUL bytes included, whatever its size.
        size_t len = lens[i];
        char* copy = new char[len + 1];
        if (len > 0) memcpy(copy, value[i], len);
        copy[len] = '\0';
        result_[i] = copy;
        lens_[i] = len;
    }
}

int SqlResRow::positionOf(const char* name) const {
    auto it = si_map_.find(name);
    if (it == si_map_.end()) return -1;
    if (it->second < 0 || static_cast<uint32_t>(it->second) >= num_) return -1;
    return it->second;
}

char* SqlResRow::operator[](const char* name) {
    int pos = positionOf(name);
    return pos < 0 ? g_null_text : result_[pos];
}

char* SqlResRow::operator[](size_t pos) { return pos < num_ ? result_[pos] : g_null_text; }

std::string SqlResRow::get_one_str() {
    std::string out;
    for (uint32_t i = 0; i < num_; ++i) {
        if (i > 0) out.push_back(',');
        out.append(result_[i], lens_[i]);
    }
    return out;
}

std::string_view SqlResRow::GetValue(const char* name) const {
    int pos = positionOf(name);
    if (pos < 0) return std::string_view(g_null_text, kNullTextLen);
    return std::string_view(result_[pos], lens_[pos]);
}

bool SqlResRow::IsNull(const char* name) const {
    int pos = positionOf(name);
    return pos < 0 || result_[pos] == g_null_text;
}

std::optional<std::string_view> SqlResRow::ValueAt(size_t pos) const {
    if (pos >= num_ || result_[pos] == g_null_text) return std::nullopt;
    return std::string_view(result_[pos], lens_[pos]);
}

// -------------------------------------------------------------- MysqlResult

MysqlResult::~MysqlResult() { Clear(); }

bool MysqlResult::Parse(MYSQL_RES* raw_mysql_res) {
    if (raw_mysql_res == nullptr) return true;
    fields_num_ = mysql_num_fields(raw_mysql_res);
    MYSQL_FIELD* fields = mysql_fetch_fields(raw_mysql_res);
    // The result's maps gather the names of every set a text returned; the
    // rows of this set get this set's names only, so that a name only
    // another set had reads "NULL" here instead of some other column.
    std::map<std::string, int> set_names;
    for (uint32_t i = 0; i < fields_num_; ++i) {
        std::string name(fields[i].name, fields[i].name_length);
        set_names[name] = static_cast<int>(i);
        column_index_map_[name] = static_cast<int>(i);
        column_index_type_[name] = static_cast<int>(fields[i].type);
        index_column_map_[static_cast<int>(i)] = name;
    }
    while (MYSQL_ROW row = mysql_fetch_row(raw_mysql_res)) {
        unsigned long* lens = mysql_fetch_lengths(raw_mysql_res);
        SqlResRow* res_row = new SqlResRow(set_names);
        res_row->init(row, lens, fields_num_);
        result_vec_.push_back(res_row);
    }
    mysql_free_result(raw_mysql_res);
    return false;
}

void MysqlResult::Clear() {
    for (SqlResRow* row : result_vec_) delete row;
    result_vec_.clear();
    column_index_map_.clear();
    index_column_map_.clear();
    afnum_vec_.clear();
    fields_num_ = 0;
}

SqlResRow& MysqlResult::operator[](unsigned int index) {
    TOVRIN_ASSERT(index < result_vec_.size());
    return *result_vec_[index];
}

bool MysqlResult::CheckFieldName(const std::vector<std::string>& field_names) const {
    for (const std::string& name : field_names) {
        if (column_index_map_.find(name) == column_index_map_.end()) return false;
    }
    return true;
}

DmlResType& MysqlResult::GetAffectNumByIndex(unsigned int index) {
    TOVRIN_ASSERT(index < afnum_vec_.size());
    return afnum_vec_[index];
}

// --------------------------------------------------------------- CMysqlConn

CMysqlConn::CMysqlConn(const MysqlOption& option) : option_(option) {}

CMysqlConn::~CMysqlConn() { close(); }

void CMysqlConn::close() {
    if (mysql_conn_ != nullptr) {
        mysql_close(mysql_conn_);
        mysql_conn_ = nullptr;
    }
}

bool CMysqlConn::connect() {
    if (mysql_conn_ != nullptr) {
        setErr("connection to mysql already established");
        return true;
    }
    mysql_conn_ = mysql_init(nullptr);
    if (mysql_conn_ == nullptr) {
        last_errno_ = CR_OUT_OF_MEMORY;
        setErr("mysql_init failed: the client library could not create a connection handle");
        return true;
    }
    unsigned int connect_timeout = option_.connect_timeout_sec_;
    unsigned int rw_timeout = option_.timeout_sec_;
    mysql_options(mysql_conn_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(mysql_conn_, MYSQL_OPT_READ_TIMEOUT, &rw_timeout);
    mysql_options(mysql_conn_, MYSQL_OPT_WRITE_TIMEOUT, &rw_timeout);
    mysql_options(mysql_conn_, MYSQL_SET_CHARSET_NAME, option_.charset_.c_str());
    mysql_options(mysql_conn_, MYSQL_DEFAULT_AUTH, "mysql_native_password");
    // Every session reads whole results whatever the server's defaults: a
    // server-wide sql_select_limit cuts every SELECT without a LIMIT of its
    // own (SHOW DATABASES and INFORMATION_SCHEMA included), and a server-wide
    // max_statement_time ends a long read half way.  Run at every connect,
    // so a session opened again after a lost connection reads whole too.
    mysql_options(mysql_conn_, MYSQL_INIT_COMMAND, kWholeResultsCommand);
    mysql_options(mysql_conn_, MYSQL_INIT_COMMAND, kStoredValuesCommand);
    // The session's character set and autocommit, set after the server's own
    // set-up of the session (init_connect, a server that ignores the
    // client's character set, autocommit=0 by default): statements are read
    // in the option's character set, results come as the bytes the server
    // stores (character_set_results=binary: no conversion can turn a byte
    // into '?'), and each statement sees the data as it is when it runs.
    std::string session = "SET NAMES " + sessionCharset(option_.charset_) +
                          ", character_set_results=binary, autocommit=1";
    mysql_options(mysql_conn_, MYSQL_INIT_COMMAND, session.c_str());
    if (!option_.time_zone_.empty()) {
        // Run at every connect, so a session opened again after a lost
        // connection keeps the zone too.
        std::string set_zone = "SET time_zone='" + option_.time_zone_ + "'";
        mysql_options(mysql_conn_, MYSQL_INIT_COMMAND, set_zone.c_str());
    }

    const char* database = option_.database_.empty() ? nullptr : option_.database_.c_str();
    const char* socket_file = option_.socket_file_.empty() ? nullptr : option_.socket_file_.c_str();
    if (socket_file == nullptr && option_.port_num_ != 0) {
        // An address with a port is reached on that port: the client library
        // would take its default UNIX socket for "localhost" and ignore the
        // port, reaching another server or none.
        unsigned int protocol = MYSQL_PROTOCOL_TCP;
        mysql_options(mysql_conn_, MYSQL_OPT_PROTOCOL, &protocol);
    }
    if (mysql_real_connect(mysql_conn_, option_.ip_.c_str(), option_.user_.c_str(),
                           option_.pwd_.c_str(), database, option_.port_num_, socket_file,
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
        last_errno_ = static_cast<int>(mysql_errno(mysql_conn_));
        setErr("mysql_real_connect faild, Errno: %d, info: %s", last_errno_,
               mysql_error(mysql_conn_));
        // The next attempt starts with a fresh handle.
        close();
        return true;
    }
    return false;
}

int CMysqlConn::failStatement(const char* stmt) {
    unsigned int err = mysql_errno(mysql_conn_);
    last_errno_ = static_cast<int>(err);
    if (IsConnectionLostErrno(err)) {
        setErr("execute query failed [this lead to connection closed]: %s, error number: %d, "
               "sql: %s",
               mysql_error(mysql_conn_), last_errno_, stmt);
        close();
        return 2;
    }
    setErr("execute query failed: %s, error number: %d, sql: %s ", mysql_error(mysql_conn_),
           last_errno_, stmt);
    return 1;
}

int CMysqlConn::sendStmt(const char* stmt, size_t stmt_len, MysqlResult* result) {
    if (mysql_conn_ == nullptr && connect()) return 2;
    if (mysql_real_query(mysql_conn_, stmt, stmt_len) != 0) return failStatement(stmt);
    if (result != nullptr) result->Clear();

    uint64_t affected_sum = 0;
    for (;;) {
        MYSQL_RES* res = mysql_store_result(mysql_conn_);
        if (res != nullptr) {
            if (result == nullptr) {
                mysql_free_result(res);
            } else if (result->Parse(res)) {
                last_errno_ = kParseResultErrcode;
                setErr("Cdc internal error: %s", getErrcodeStr(kParseResultErrcode));
                return -1;
            }
        } else if (mysql_field_count(mysql_conn_) > 0) {
            // The statement sent its columns, then failed while its rows were
            // read (a statement time-out, KILL QUERY, an error a row raised):
            // no rows here is no answer, so the text failed.
            return failStatement(stmt);
        } else {
            uint64_t n = mysql_affected_rows(mysql_conn_);
            if (n == ~static_cast<uint64_t>(0)) {
                unsigned int err = mysql_errno(mysql_conn_);
                last_errno_ = static_cast<int>(err);
                setErr("%s", mysql_error(mysql_conn_));
                if (IsConnectionLostErrno(err)) return failStatement(stmt);
                if (result != nullptr) result->AppendAffectRes(DmlResType(last_errno_, 0));
            } else if (result != nullptr) {
                affected_sum += n;
                result->AppendAffectRes(DmlResType(0, n));
                result->SetAffectedNum(affected_sum);
            }
        }
        int next = mysql_next_result(mysql_conn_);
        if (next > 0) return failStatement(stmt);
        if (next < 0) return 0;
    }
}

bool CMysqlConn::sendStmtSafe(const std::string& stmt, MysqlResult* result) {
    return sendStmtRetry(stmt.c_str(), stmt.length(), result);
}

bool CMysqlConn::sendStmtRetry(const char* stmt, size_t stmt_len, MysqlResult* result) {
    std::lock_guard<std::mutex> lock(mux_);
    for (int attempt = 0; attempt < stmt_retries; ++attempt) {
        if (sendStmt(stmt, stmt_len, result) == 0) return false;
        std::this_thread::sleep_for(kStmtRetryPause);
    }
    return true;
}

int CMysqlConn::sendStmtBatch(const char* stmt, size_t stmt_len, MysqlResult* result) {
    std::lock_guard<std::mutex> lock(mux_);
    return sendStmt(stmt, stmt_len, result);
}

int CMysqlConn::sendWrite(const char* stmt, size_t stmt_len,
                          std::vector<DmlResType>& affect_rows) {
    std::lock_guard<std::mutex> lock(mux_);
    if (mysql_conn_ == nullptr && connect()) return 2;
    if (mysql_real_query(mysql_conn_, stmt, stmt_len) != 0) return failStatement(stmt);
    for (;;) {
        uint64_t n = mysql_affected_rows(mysql_conn_);
        if (n == ~static_cast<uint64_t>(0)) {
            unsigned int err = mysql_errno(mysql_conn_);
            last_errno_ = static_cast<int>(err);
            if (IsConnectionLostErrno(err)) return failStatement(stmt);
            affect_rows.emplace_back(last_errno_, 0);
        } else {
            affect_rows.emplace_back(0, n);
        }
        int next = mysql_next_result(mysql_conn_);
        if (next > 0) return failStatement(stmt);
        if (next < 0) return 0;
    }
}

std::string CMysqlConn::GetMysqlHost() const {
    return option_.ip_ + ":" + std::to_string(option_.port_num_);
}

MYSQL* ConnectedHandle(CMysqlConn& conn) {
    for (int attempt = 0; attempt < stmt_retries; ++attempt) {
        if (conn.GetRawMysql() != nullptr || !conn.connect()) return conn.GetRawMysql();
        std::this_thread::sleep_for(kStmtRetryPause);
    }
    return nullptr;
}

// ------------------------------------------------------ connection factories

CMysqlConnPtr GetMysqlConn(const std::string& hostaddr, int port, const std::string& user,
                           const std::string& pwd, const std::string& database, char* errmsg,
                           uint32_t rw_timeout, uint32_t conn_timeout) {
    MysqlOption option;
    option.ip_ = hostaddr;
    option.port_num_ = static_cast<uint32_t>(port);
    option.user_ = user;
    option.pwd_ = pwd;
    option.timeout_sec_ = rw_timeout;
    option.connect_timeout_sec_ = conn_timeout;
    option.database_ = database;
    for (int attempt = 0; attempt < kFactoryConnectAttempts; ++attempt) {
        CMysqlConnPtr conn = std::make_shared<CMysqlConn>(option);
        if (!conn->connect()) return conn;
        // The caller's buffer holds 1024 bytes: the text is cut to fit.
        std::string msg = string_sprintf("connect host: %s_%d mysql failed: %s",
                                         hostaddr.c_str(), port, conn->getErr());
        size_t len = msg.size() < 1023 ? msg.size() : 1023;
        memcpy(errmsg, msg.data(), len);
        errmsg[len] = '\0';
        conn.reset();
        std::this_thread::sleep_for(kFactoryConnectPause);
    }
    return CMysqlConnPtr();
}

CMysqlConnPtr GetMysqlConn(const std::string& hostaddr, const std::string& port_str,
                           const std::string& user, const std::string& pwd,
                           const std::string& database, char* errmsg, uint32_t rw_timeout,
                           uint32_t conn_timeout) {
    return GetMysqlConn(hostaddr, LeadingInt(port_str), user, pwd, database, errmsg,
                        rw_timeout, conn_timeout);
}

// ----------------------------------------------------------- MetaMasterConn

MetaMasterConn::MetaMasterConn(const std::string& meta_dbs, const std::string& user,
                               const std::string& pwd, const std::string& database)
    : meta_dbs_(meta_dbs), user_(user), pwd_(pwd), database_(database) {}

bool MetaMasterConn::Init() {
    std::vector<std::string> nodes = Tokenize(meta_dbs_, ",");
    char errmsg[1024];
    snprintf(errmsg, sizeof(errmsg), "no metadata node listed in \"%s\"", meta_dbs_.c_str());

    // Connections that do not become the master close when this returns.
    std::vector<CMysqlConnPtr> kept;
    for (const std::string& node : nodes) {
        size_t colon = node.rfind(':');
        std::string host = colon == std::string::npos ? node : node.substr(0, colon);
        std::string port = colon == std::string::npos ? node : node.substr(colon + 1);
        CMysqlConnPtr conn = GetMysqlConn(host, port, user_, pwd_, database_, errmsg, 60, 30);
        if (conn) {
            kept.push_back(conn);
        } else {
            std::this_thread::sleep_for(kMetaNodePause);
        }
    }
    if (kept.empty()) {
        setErr("connect meta dbs failed: %s", errmsg);
        return true;
    }
    if (kept.size() == 1) {
        mysql_conn_ = kept[0];
        return false;
    }

    MysqlResult result;
    std::string sql =
        string_sprintf("select value from %s.global_configuration limit 1", "tovrin_metadata_db");
    if (kept[0]->sendStmtSafe(sql, &result)) {
        setErr("get meta global configuration failed: %s", kept[0]->getErr());
        return true;
    }
    if (result.GetRowsNum() != 1) {
        setErr("get meta global configuration failed");
        return true;
    }
    std::string mode = result[0]["value"];
    if (mode == "no_rep") {
        mysql_conn_ = kept[0];
        return false;
    }
    if (mode == "rbr") return getRbrMasterConn(kept);
    // Any other mode names no master; sending without one is never right.
    setErr("get meta global configuration failed: unknown replication mode: %s", mode.c_str());
    return true;
}

bool MetaMasterConn::getRbrMasterConn(const std::vector<CMysqlConnPtr>& mysql_conns) {
    static const std::string kSourceQuery =
        "select host, port from performance_schema.replication_connection_configuration "
        "where channel_name='tovrin_repl'";
    for (const CMysqlConnPtr& conn : mysql_conns) {
        MysqlResult result;
        if (conn->sendStmtSafe(kSourceQuery, &result) || result.GetRowsNum() != 1) continue;
        std::string source =
            std::string(result[0]["host"]) + ":" + std::string(result[0]["port"]);
        for (const CMysqlConnPtr& candidate : mysql_conns) {
            if (candidate->GetMysqlHost() == source) {
                mysql_conn_ = candidate;
                return false;
            }
        }
    }
    return true;
}

bool MetaMasterConn::sendStmt(const std::string& sql, MysqlResult* result) {
    std::lock_guard<std::mutex> lock(mux_);
    if (!mysql_conn_ && Init()) return true;
    if (mysql_conn_->sendStmtSafe(sql, result)) {
        setErr("%s", mysql_conn_->getErr());
        mysql_conn_.reset();
        return true;
    }
    return false;
}

}  // namespace tovrin
