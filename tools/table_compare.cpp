// Table comparison.  Each source row is looked up in each target, by its
// unique key when the table has one that names every row and by all its
// columns otherwise (RowCheck, row_check.h), while the source is read in
// key-order pages, or by one streamed statement where it has no key to read
// it in the order of (SourceRead, source_read.h).  The first finding ends
// the table.
//
// Values are read as the bytes the servers store (every session reads its
// results in the binary character set) and written into the lookups as
// literals of those bytes in the column's own character set.  They are
// compared as bytes, and as characters where a text column's character set
// differs between the source and a target.
//
// The source is read as each page (or the one statement) finds it and the
// lookups see the servers as they are when they run, so a row a target's
// lookup does not find as the source holds it is not reported at once: the
// source is asked again, by its own lookup and, where that finds no copy or
// the row's copies are counted, by a read that uses no index (USE INDEX ()),
// and a row the source does not hold unchanged when asked again is passed
// over (counted, the first one named in a WARN line).  Before a row is reported missing or
// different, the target is read without an index too.  A read without an
// index scans the table: at most kConfirmedRows rows of a table are
// confirmed by such reads (a table without any index needs none, its lookups
// already read so), and a table with rows that needed one past that bound
// fails with their count.
//
// Each call of CompareData opens its own connections and uses them from its
// own thread only; the globals it reads are not changed while it runs.
#include "table_compare.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/util.h"
#include "log/log.h"
#include "log_as.h"
#include "log_text.h"
#include "mysql_connect.h"
#include "row_check.h"
#include "source_read.h"
#include "sync_globals.h"

namespace {

const CompareTexts kByKeyTexts{"CompareDataByKey", "select src db.table", "read src db.table"};
const CompareTexts kAllColumnsTexts{"CompareDataAllColumn", "select src db.table: ",
                                    "read src db.table: "};

// The longest one row's lookups may take with their retries, in seconds:
// one statement per target and one on the source, each up to stmt_retries
// attempts that may connect and read with the sessions' time-outs, a pause
// after each.
unsigned rowLookupSeconds(size_t targets) {
    const tovrin::MysqlOption option;
    const auto pause = std::chrono::duration_cast<std::chrono::seconds>(tovrin::kStmtRetryPause);
    const unsigned attempt = option.connect_timeout_sec_ + option.timeout_sec_ +
                             static_cast<unsigned>(pause.count());
    return static_cast<unsigned>(targets + 1) * static_cast<unsigned>(tovrin::stmt_retries) *
           attempt;
}

// Checks every source row of `name` in every target, looked up by key or
// by every column (`by_key`); true at the first finding or failure (logged).
bool checkRows(const tovrin::CMysqlConnPtr& src_conn, const TableName& name,
               const TableShape& shape, const std::vector<tovrin::CMysqlConnPtr>& dst_conns,
               bool by_key) {
    const CompareTexts& texts = by_key ? kByKeyTexts : kAllColumnsTexts;

    // Each target's own columns: their names, which are FLOAT, which are
    // hidden from SELECT *.
    std::vector<TableShape> dst_shapes(dst_conns.size());
    std::vector<RowCheck::Target> targets;
    for (size_t i = 0; i < dst_conns.size(); ++i) {
        RowCheck::Target target{dst_conns[i].get(), {}};
        if (ReadTableColumns(*dst_conns[i], name, dst_shapes[i], texts.function) ||
            ResolveColumns(*dst_conns[i], name, shape, dst_shapes[i], target.columns,
                           texts.function)) {
            return true;
        }
        targets.push_back(std::move(target));
    }

    // Paged, the source is asked again on its own connection between pages.
    // Streamed, on a second connection, opened when first needed.
    const bool paged = !shape.order_key.empty();
    tovrin::CMysqlConnPtr side;
    auto second_source = [&]() -> tovrin::CMysqlConn* {
        if (!side) {
            side = GetMysqlConn(SqlParam(src_conn->GetMysqlHost(), src_conn->getUser(),
                                         src_conn->getPwd(), "", false));
        }
        return side.get();
    };
    std::function<tovrin::CMysqlConn*()> source;
    if (paged) {
        source = [&]() { return src_conn.get(); };
    } else {
        source = second_source;
    }
    RowCheck check(name, shape, by_key, texts);
    if (check.Prepare(targets, source, !paged)) return true;

    SourceRead read(name, shape, *src_conn, texts);
    auto visit = [&check](const SourceRow& row) {
        return check.Check(row) == RowCheck::Outcome::kStop ? SourceRead::Step::kStop
                                                            : SourceRead::Step::kNext;
    };
    const SourceRead::Result result =
        paged ? read.ReadPages(visit)
              : read.ReadStream(visit, rowLookupSeconds(dst_conns.size()), second_source);
    if (check.PassedOver() > 0) {
        LOG_AS(WARN, texts.function)
            << "db.table: " << name.dt << " " << check.PassedOver()
            << " rows passed over: the source no longer held them unchanged when read again"
               " without an index (changed or deleted during the check); the first: "
            << LoggableText(check.PassedOverRow());
    }
    if (check.Unconfirmed() > 0) {
        LOG_CRIT_AS(texts.function)
            << "db.table: " << name.dt << " " << check.Unconfirmed()
            << " rows could not be confirmed: their lookups did not find them as the source"
               " holds them, and only "
            << check.ConfirmationBound()
            << " rows of a table are read again without an index; check the table again";
        return true;
    }
    return result != SourceRead::Result::kDone;
}

}  // namespace

bool GetDbTableCount(tovrin::CMysqlConn& src, const TableName& name, uint32_t& count) {
    tovrin::MysqlResult result;
    if (src.sendStmtSafe("SELECT COUNT(*) FROM " + name.ref, &result)) {
        LOG_CRIT << "get db.table: " << name.dt << " size failed:" << LoggableText(src.getErr());
        return true;
    }
    const std::optional<std::string_view> rows =
        result.GetRowsNum() == 1 ? result[0].ValueAt(0) : std::nullopt;
    if (!rows) {
        LOG_CRIT << "get db.table: " << name.dt << " result failed";
        return true;
    }
    count = static_cast<uint32_t>(tovrin::LeadingInt(std::string(*rows)));
    return false;
}

bool CompareDataByKey(const tovrin::CMysqlConnPtr& src_conn, const TableName& name,
                      const TableShape& shape,
                      const std::vector<tovrin::CMysqlConnPtr>& dst_conns) {
    return checkRows(src_conn, name, shape, dst_conns, true);
}

bool CompareDataAllColumn(const tovrin::CMysqlConnPtr& src_conn, const TableName& name,
                          const TableShape& shape,
                          const std::vector<tovrin::CMysqlConnPtr>& dst_conns) {
    // Counted for the line only: a keyed check reads no more than a page at
    // a time, and a count would hold the whole table.
    uint32_t count = 0;
    if (GetDbTableCount(*src_conn, name, count)) return true;
    LOG_INFO << "=== db.table: " << name.dt << " count:" << count;
    return checkRows(src_conn, name, shape, dst_conns, false);
}

bool CompareData(std::string dt) {
    tovrin::CMysqlConnPtr src_conn = GetMysqlConn(src_db_param);
    if (!src_conn) return true;
    std::vector<tovrin::CMysqlConnPtr> dst_conns;
    for (const SqlParam& dst_param : dst_db_params) {
        tovrin::CMysqlConnPtr dst_conn = GetMysqlConn(dst_param);
        if (!dst_conn) return true;
        dst_conns.push_back(dst_conn);
    }

    TableName name;
    if (!SplitTableName(dt, name)) {
        LOG_CRIT << "db.table: " << LoggableText(dt)
                 << " is not of the form db.table (exactly one '.'), so it cannot be compared";
        return true;
    }
    TableShape shape;
    if (ReadTableShape(*src_conn, name, shape, "CompareData")) return true;
    if (shape.expression_key) {
        // A key part that is an expression has no column to look it up by.
        LOG_INFO << "db.table: " << LoggableText(dt)
                 << " has a unique index on an expression, so all column match";
        return CompareDataAllColumn(src_conn, name, shape, dst_conns);
    }
    if (!shape.key_names.empty()) return CompareDataByKey(src_conn, name, shape, dst_conns);
    LOG_INFO << "db.table: " << LoggableText(dt)
             << " do not have primary/unique key, so all column match";
    return CompareDataAllColumn(src_conn, name, shape, dst_conns);
}
