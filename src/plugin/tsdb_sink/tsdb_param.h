// The TDengine sink's parameter: the JSON text given to Init, read into the
// log settings, the connection settings, the statement retry count, the
// table remap rules and the sub-table rules.
//
//   TdConfig conf;
//   if (conf.parse(param)) report(conf.getErr());
//
// Not thread-safe: parsed on the thread that calls Init, then only read.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "block_util.h"
#include "cdc_error.h"
#include "common/dynamic_str.h"

namespace tovrin {

// Values of the optional members when the text leaves them out.
constexpr const char* kDefaultLogPath = "../log";
constexpr int kDefaultLogSizeMb = 500;
constexpr int kDefaultBatchWrNum = 4;
// Attempts per statement ("failed_retry_num").
constexpr int kDefaultRetryNum = 3;

// True for the bytes a name in a statement may hold: ASCII letters, digits
// and the underscore.  Names go into the statements unquoted, so anything
// else (a blank, a quote, a backtick, a semicolon, a parenthesis, a dot, a
// NUL byte that ends the statement's C string) could change what they do;
// the fixed text of a sub-table name pattern is held to the same rule.
inline bool IsIdentifierByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The one check of every database, table, sub-table and column name that
// goes into a statement: not empty, and only identifier bytes.  Such a name
// is one token wherever it stands, so even a reserved word cannot change
// what a statement does (the server answers for it).
inline bool IsPlainIdentifier(const char* name, size_t len) {
    if (len == 0) return false;
    for (size_t i = 0; i < len; ++i) {
        if (!IsIdentifierByte(name[i])) return false;
    }
    return true;
}

// Sub-table rule of one super table.
struct TdSubParam {
    // Piece kinds of a sub-table name pattern.
    enum PieceKind { kLiteral = 0, kTag = 1 };

    std::vector<std::string> tags_;                      // tag column names, trimmed
    std::vector<std::tuple<std::string, int>> gen_regex_;  // name pattern pieces
};

// The parsed JSON parameter of the sink.
class TdConfig : public ErrorBase {
public:
    TdConfig();
    ~TdConfig() override {}
    TdConfig(const TdConfig&) = delete;
    TdConfig& operator=(const TdConfig&) = delete;

    // Reads `param` into the members.  Keys absent from the text keep their
    // earlier values (log_path and log_size fall back to their defaults), and
    // rules accumulate over calls.  True on failure, with the reason in the
    // error text; what was stored before the failure stays.
    bool parse(const std::string& param);

    // Appends the pieces of the name pattern `gen_regex` (literal${tag}
    // repeated, e.g. d_${t1}_${t2}) to subParam.gen_regex_.  True, with the
    // reason in the error text, for a pattern of any other form or one that
    // names a tag missing from subParam.tags_.
    bool parseGenSubRegex(TdSubParam& subParam, const std::string& gen_regex);

    // Remap lookup into `ev_buf` (passed empty).  `is_table` false: database
    // only.  False when a rule applied (the buffer holds the result).
    bool getRemapDbTable(BufStr& db_name, BufStr& tb_name, DynamicStr* ev_buf, bool is_table);

    std::string log_path_;
    std::string log_name_;
    int log_size_;
    std::string hostaddr_;
    int port_;  // 1 to 65535: parse refuses any other "port"
    std::string user_;
    std::string pwd_;
    std::string db_;
    int batch_wr_num_;  // read and kept; nothing uses it
    // "db.table" or "db.*" -> (new database, new table)
    std::unordered_map<std::string, std::tuple<std::string, std::string>> remap_rules_;
    // super table "db.table" (after remapping) -> its sub-table rule
    std::unordered_map<std::string, TdSubParam> sub_params_;
    int retry_num_;  // attempts per statement, at least 1 (kDefaultRetryNum)
};

}  // namespace tovrin
