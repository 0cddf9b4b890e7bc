// Decoding speed and memory of event blocks.
//
// BM_BlockReader decodes one typical insert event (10 columns, 1 row, about
// 220 body bytes) over and over, in one chunk and in 64-byte chunks, into one
// hot record and into 65,536 records in turn (cold: a record is evicted from
// the caches before its turn comes again).  BM_FlatWalk, the baseline in the
// same run, walks the same fields of the one-chunk body and only writes each
// text's (pointer, length) into a flat array: the floor of this format.
// BM_HeapPerSlot reports the heap bytes one result slot holds once the insert
// has been decoded into it, beside the bytes the record's types alone take
// for it.  BM_ParseHandle parses lists of 1,000,000 such events with 1, 2 and
// 4 workers and waits, like a sink, until every slot is ready; BM_ParseReturn
// times only Parse itself on the same list, and BM_CountList, its baseline,
// the list's size().  BM_DestroySlot times the teardown of one slot whose
// record holds inserts of 1,000 to 40,000 rows, first of one column, then of
// two; ns_per_row stays flat while teardown is linear in the record's size.
//
// The same program is built twice: events_bench with the default string ABI
// and events_bench_oldabi with the cases and the decoder compiled with the
// old one, as the plug-ins are (see events_bench_cases.h).
#include <benchmark/benchmark.h>

#include <string>

#include "events_bench_cases.h"

namespace {

using namespace eventsbench;

const size_t kColdRecords = 65536;
const size_t kListLen = 1000000;

std::string Abi() { return OldStringAbi() ? "old string ABI" : "default string ABI"; }

void BM_BlockReader(benchmark::State& state) {
    const uint32_t payload = static_cast<uint32_t>(state.range(0));  // 0: one chunk
    const bool cold = state.range(1) != 0;
    Decoding* d = NewDecoding(payload, cold ? kColdRecords : 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeNext(d));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(BodyBytes()));
    state.SetLabel((payload == 0 ? std::string("one chunk")
                                 : std::to_string(ChunkCount(d)) + " chunks of 64-byte payload") +
                   (cold ? ", cold records, " : ", hot record, ") + Abi());
    FreeDecoding(d);
}
BENCHMARK(BM_BlockReader)->Args({0, 0})->Args({64, 0})->Args({0, 1})->Args({64, 1});

void BM_FlatWalk(benchmark::State& state) {
    Decoding* d = NewDecoding(0, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(FlatWalk(d));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(BodyBytes()));
    state.SetLabel(Abi());
    FreeDecoding(d);
}
BENCHMARK(BM_FlatWalk);

void BM_HeapPerSlot(benchmark::State& state) {
    double bytes = 0;
    for (auto _ : state) {
        bytes = HeapBytesPerSlot(10000);
    }
    state.counters["heap_bytes_per_slot"] = bytes;
    state.counters["type_floor_bytes_per_slot"] = TypeFloorBytesPerSlot();
    state.SetLabel(Abi());
}
BENCHMARK(BM_HeapPerSlot)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ParseHandle(benchmark::State& state) {
    Handle* h = NewHandle(static_cast<int>(state.range(0)), kListLen);
    for (auto _ : state) {
        ParseAndWait(h);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kListLen));
    state.SetLabel(Abi());
    FreeHandle(h);
}
BENCHMARK(BM_ParseHandle)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(2.0);

void BM_ParseReturn(benchmark::State& state) {
    Handle* h = NewHandle(4, kListLen);
    for (auto _ : state) {
        state.SetIterationTime(ParseAndWait(h));
    }
    state.SetLabel(Abi());
    FreeHandle(h);
}
// A fixed count: a minimum time would be reckoned in Parse's own time, so
// the faster Parse returns the more whole lists would be decoded and waited
// for.
BENCHMARK(BM_ParseReturn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The baseline of BM_ParseReturn: learning the list's length, which Parse
// must do before it returns.
void BM_CountList(benchmark::State& state) {
    Handle* h = NewHandle(1, kListLen);
    for (auto _ : state) {
        const double took = CountListSeconds(h);
        if (took < 0) {
            state.SkipWithError("the list's size differs from the handle's count");
            break;
        }
        state.SetIterationTime(took);
    }
    state.SetLabel(Abi());
    FreeHandle(h);
}
BENCHMARK(BM_CountList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_DestroySlot(benchmark::State& state) {
    const size_t rows = static_cast<size_t>(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        const double took = DestroySlotSeconds(rows);
        seconds += took;
        state.SetIterationTime(took);
    }
    state.counters["ns_per_row"] =
        seconds * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(rows));
    state.SetLabel(Abi());
}
BENCHMARK(BM_DestroySlot)->Arg(1000)->Arg(4000)->Arg(10000)->Arg(40000)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
