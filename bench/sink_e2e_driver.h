// A CDC host for end-to-end sink benchmarks: it loads a sink plug-in through
// the test host and feeds it block lists the way a host does (Parse, then
// Execute at once, while the workers are still decoding).
//
// The host runs with the plug-ins' string ABI and Google Benchmark with the
// default one, so only C types cross this interface.
#pragma once

#include <stddef.h>

struct SinkE2e;

// What each row of the lists looks like.
enum SinkE2eRows {
    kSinkE2eTsdbRows = 0,  // a plain TDengine table: ts and three values
    kSinkE2eDocRows = 1,   // the MongoDB sink's document convention
};

// Loads `so_path`, creates its sink and initialises it with `param`, with a
// parse handle of `workers` workers; then builds `lists` block lists of
// `events` insert events of one row each, for database `db`.  Null on
// failure, with the reason in `err`.
SinkE2e* SinkE2eOpen(const char* so_path, const char* param, int workers, SinkE2eRows rows,
                     const char* db, int lists, int events, char* err, size_t err_len);

// Parses the next list (in turn) and calls Execute at once.  0 on success;
// else 1 with the sink's error text in `err`.
int SinkE2eRunList(SinkE2e* e2e, char* err, size_t err_len);

// Closes and destroys the sink.  The plug-in stays loaded (its logger may
// still run), as with the test host.
void SinkE2eClose(SinkE2e* e2e);
