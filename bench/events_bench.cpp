// Decoding speed of event blocks.
//
// BM_BlockReader decodes one typical insert event (10 columns, 1 row, about
// 220 body bytes) over and over, in one chunk and in 64-byte chunks; BM_Memcpy
// copies the same number of bytes in the same run, as the physical baseline.
// BM_ParseHandle parses lists of 1,000,000 such events with 1, 2 and 4
// workers and waits, like a sink, until every slot is ready.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "block_util.h"
#include "host/event_encoder.h"

using namespace tovrin;
using namespace tovrin::testhost;

namespace {

EventDesc TypicalInsert(int i) {
    std::vector<Column> cols;
    Row row;
    for (int c = 0; c < 10; ++c) {
        cols.push_back({"c" + std::to_string(c), 3});
        row.push_back("v" + std::to_string((i + c) % 10));
    }
    EventDesc ev = Insert("shop", "orders", cols, {row});
    ev.original_commit_ts = 1700000000000000ull + i;
    return ev;
}

size_t BodySize() { return EncodeBody(TypicalInsert(0)).size(); }

void BM_BlockReader(benchmark::State& state) {
    const uint32_t chunk = static_cast<uint32_t>(state.range(0));  // 0: one chunk
    BlockList blocks(chunk == 0 ? ChunkLayout{} : ChunkLayout{{chunk}});
    const char* block = blocks.Add(TypicalInsert(1));
    ParseEvent parser;
    SqlEvent ev;
    for (auto _ : state) {
        GetEventFromBlock(&parser, block, &ev);
        benchmark::DoNotOptimize(ev.ev_len_);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(BodySize()));
    state.SetLabel(chunk == 0 ? "one chunk" : std::to_string(blocks.lastChunkLens().size()) +
                                                  " chunks of 64-byte payload");
}
BENCHMARK(BM_BlockReader)->Arg(0)->Arg(64);

void BM_Memcpy(benchmark::State& state) {
    const size_t n = BodySize();
    std::vector<char> src(n, 'x'), dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        memcpy(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Memcpy);

const size_t kListLen = 1000000;

const BlockList& BigList() {
    static BlockList* blocks = [] {
        auto* b = new BlockList(ChunkLayout{{}, Placement::kInOrder, 1, 0});
        for (size_t i = 0; i < kListLen; ++i) {
            b->Add(TypicalInsert(static_cast<int>(i)));
        }
        return b;
    }();
    return *blocks;
}

void BM_ParseHandle(benchmark::State& state) {
    const BlockList& blocks = BigList();
    ParallelParseEvent handle(static_cast<int>(state.range(0)));
    handle.Init();
    // Warm-up: grow the slot pool and the records once.
    handle.Parse(blocks.list());
    auto wait_all = [&handle] {
        for (size_t i = 0; i < handle.sql_buf_->used_num_; ++i) {
            MemSqlEv* slot = handle.sql_buf_->GetElemByPos(i);
            while (!slot->GetState()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    };
    wait_all();
    for (auto _ : state) {
        handle.Parse(blocks.list());
        wait_all();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kListLen));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kListLen * BodySize()));
}
BENCHMARK(BM_ParseHandle)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
