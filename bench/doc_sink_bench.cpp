// Rows per second that the MongoDB sink packs into bulk operations (no
// network: the bulk operations are discarded, never executed), beside the
// bare conversion of the same documents with bson_new_from_json.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_util.h"
#include "plugin/doc_sink/doc_sink.h"

namespace tovrin {
void cdc_assert(bool cond) {
    if (!cond) abort();
}
}  // namespace tovrin

namespace {

constexpr size_t kRowsPerEvent = 500;

// About 200 bytes of JSON per document; with `extended`, about 330 bytes,
// the balance, a date and a reference written as extended-JSON values (which
// the sink reads a second time to check what the driver stored).
std::string makeDoc(size_t i, bool extended = false) {
    char buf[768];
    if (extended) {
        snprintf(buf, sizeof(buf),
                 "{\"__sys_obj_id__\":\"obj-%08zu\",\"name\":\"customer number %zu\","
                 "\"email\":\"c%zu@example.com\",\"age\":%zu,"
                 "\"balance\":{\"$numberDecimal\":\"%zu.25\"},"
                 "\"since\":{\"$date\":{\"$numberLong\":\"%zu\"}},"
                 "\"ref\":{\"$oid\":\"5f1e2d3c4b5a6978%08zx\"},"
                 "\"tags\":[\"gold\",\"eu\",\"web\"],\"addr\":{\"city\":\"Berlin\",\"zip\":\"10115\"},"
                 "\"active\":true}",
                 i, i, i, 20 + i % 60, i * 7, 1600000000000 + i * 1000, i);
        return buf;
    }
    snprintf(buf, sizeof(buf),
             "{\"__sys_obj_id__\":\"obj-%08zu\",\"name\":\"customer number %zu\","
             "\"email\":\"c%zu@example.com\",\"age\":%zu,\"balance\":%zu.25,"
             "\"tags\":[\"gold\",\"eu\",\"web\"],\"addr\":{\"city\":\"Berlin\",\"zip\":\"10115\"},"
             "\"active\":true}",
             i, i, i, 20 + i % 60, i * 7);
    return buf;
}

// The texts one event borrows, and the event itself.
struct EventData {
    std::vector<std::string> cols{"id", "optype", "doc"};
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> docs;
    tovrin::SqlEvent ev;
    std::string db = "bench_$$_shop", table = "orders";

    void piece(tovrin::BufStr& text, const std::string& value) {
        tovrin::StrWithLen p;
        p.str_ = value.data();
        p.len_ = static_cast<uint32_t>(value.size());
        text.Append(p);
    }

    explicit EventData(const char* optype, bool extended = false) {
        for (size_t i = 0; i < kRowsPerEvent; ++i) {
            docs.push_back(makeDoc(i, extended));
            rows.push_back({std::to_string(i), optype, "'" + docs.back() + "'"});
        }
        ev.type_ = tovrin::EventType::T_INSERT;
        piece(ev.db_name_, db);
        piece(ev.tb_name_, table);
        ev.col_names_.Reserve(cols.size());
        for (size_t c = 0; c < cols.size(); ++c) piece(*ev.col_names_.GetElemByPos(c), cols[c]);
        ev.datas_.Reserve(rows.size(), cols.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            for (size_t c = 0; c < cols.size(); ++c) {
                piece(*ev.datas_.GetElemByPos(r)->GetElemByPos(c), rows[r][c]);
            }
        }
    }
};

// Reaches the sink's row step; the client never connects, since nothing is
// executed.
class BenchSink : public tovrin::CEventMongo {
public:
    BenchSink() {
        char tmpl[] = "/tmp/doc_sink_bench_XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string param = "{\"log_path\":\"" + dir_ + "\",\"mongo_url\":\"127.0.0.1:1\"}";
        if (Init("ch", "bench", param, "job@1", tovrin::SourceType::S_Mysql, false)) {
            fprintf(stderr, "init failed: %s\n", getErr());
            abort();
        }
    }
    ~BenchSink() override {
        Close("ch", "bench");
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }
    bool pack(tovrin::SqlEvent* ev) { return packBatchMsg(ev, 0); }
    void discard() { clearCollectionAndBulk(); }

private:
    std::string dir_;
};

void BM_BsonFromJsonBaseline(benchmark::State& state) {
    EventData data("'insert'", state.range(0) != 0);
    for (auto _ : state) {
        for (const std::string& d : data.docs) {
            bson_error_t error;
            bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(d.c_str()), -1, &error);
            benchmark::DoNotOptimize(b);
            bson_destroy(b);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRowsPerEvent);
}

// What the driver alone costs per inserted row: the conversion plus queueing
// the document in a bulk operation (the floor under the sink's insert path).
void BM_DriverInsertFloor(benchmark::State& state) {
    EventData data("'insert'");
    BenchSink sink;  // only for the driver set-up and a client
    mongoc_client_t* client = mongoc_client_new("mongodb://127.0.0.1:1");
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "shop", "orders");
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, nullptr);
    for (auto _ : state) {
        for (const std::string& d : data.docs) {
            bson_error_t error;
            bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(d.c_str()), -1, &error);
            mongoc_bulk_operation_insert(bulk, b);
            bson_destroy(b);
        }
        state.PauseTiming();
        mongoc_bulk_operation_destroy(bulk);
        bulk = mongoc_collection_create_bulk_operation_with_opts(coll, nullptr);
        state.ResumeTiming();
    }
    mongoc_bulk_operation_destroy(bulk);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
    state.SetItemsProcessed(state.iterations() * kRowsPerEvent);
}

void packRows(benchmark::State& state, const char* optype, bool extended = false) {
    EventData data(optype, extended);
    BenchSink sink;
    for (auto _ : state) {
        if (sink.pack(&data.ev)) {
            state.SkipWithError(sink.getErr());
            break;
        }
        state.PauseTiming();
        sink.discard();  // keep the bulk from growing without bound
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRowsPerEvent);
}

void BM_PackInsertRows(benchmark::State& state) { packRows(state, "'insert'"); }
void BM_PackUpdateRows(benchmark::State& state) { packRows(state, "'update'"); }
void BM_PackDeleteRows(benchmark::State& state) { packRows(state, "'delete'"); }
// Documents with extended-JSON values: against BM_BsonFromJsonBaseline/1.
void BM_PackInsertRowsExtendedJson(benchmark::State& state) { packRows(state, "'insert'", true); }

}  // namespace

BENCHMARK(BM_BsonFromJsonBaseline)->Arg(0)->Arg(1);
BENCHMARK(BM_DriverInsertFloor);
BENCHMARK(BM_PackInsertRows);
BENCHMARK(BM_PackUpdateRows);
BENCHMARK(BM_PackDeleteRows);
BENCHMARK(BM_PackInsertRowsExtendedJson);

BENCHMARK_MAIN();
