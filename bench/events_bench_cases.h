// The work the events benchmark times, behind an interface that passes no
// standard-library type.  The cases are compiled once per string ABI (with
// the decoder of the same ABI), while the Google Benchmark side, which trades
// std::string with its library (names, labels, counters), is always compiled
// with the ABI the installed library was built with.  Nothing of the decoder
// is visible to that side, so the two ABIs never meet in one call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace eventsbench {

// True when the cases were compiled with the old (reference-counted) string
// layout, as the plug-ins are.
bool OldStringAbi();

// Bytes of the benchmark's event body: a 10-column, 1-row insert.
size_t BodyBytes();

// One decoding set-up: the insert written as one chunk (payload 0) or in
// chunks of `payload` bytes, a parser, and `records` records that take the
// decoded events in turn (1: always the same, hot record).  Every record has
// decoded the event once already, so its pools are grown.
struct Decoding;
Decoding* NewDecoding(uint32_t payload, size_t records);
void FreeDecoding(Decoding* d);
size_t ChunkCount(const Decoding* d);
// Decodes the event into the next record; returns its ev_len_.
size_t DecodeNext(Decoding* d);
// The floor of this format: walks the same fields of the one-chunk body and
// writes each text's (pointer, length) into a flat array, without a record.
size_t FlatWalk(Decoding* d);

// Heap bytes held per result slot once the insert has been decoded into it:
// `slots` fresh slots are made and the event decoded into each, and the
// growth of the allocator's in-use bytes is divided by `slots`.
double HeapBytesPerSlot(size_t slots);
// What the record's types alone make a slot take for the same event, however
// the memory is arranged: the slot, its index entry and the record object,
// every text, piece and row object at its size, and every vector's buffer as
// the allocator holds it (vectors allocate through the standard allocator).
double TypeFloorBytesPerSlot();

// A parse handle with `workers` workers over one list of `events` inserts
// (built once per process and shared).  The first Parse has grown the pool.
struct Handle;
Handle* NewHandle(int workers, size_t events);
void FreeHandle(Handle* h);
// Parses the list and waits until every slot is ready, as a sink would;
// returns the seconds Parse itself took to return.
double ParseAndWait(Handle* h);
// Seconds the list's size() takes: under the old string ABI the list keeps
// no count and size() walks it, which Parse has to do as well, because a
// sink reads the count as soon as Parse returns.  -1 if the count disagrees
// with the handle's.
double CountListSeconds(Handle* h);

// Seconds it takes to destroy a slot pool of one slot whose record decoded an
// insert of `rows` one-column rows and then one of `rows` two-column rows
// (every row grew a text after it was made).  Each call builds the record
// anew and times only its teardown.
double DestroySlotSeconds(size_t rows);

}  // namespace eventsbench
