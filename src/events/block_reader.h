// The block reader: decodes one event from the chain of chunks the host
// wrote it in.
//
// Part of the block_util.h interface, which is the header to include: the
// host and the plug-ins share these layouts (see there).
#pragma once

#include "events/event_record.h"
#include "events/field_decoder.h"

namespace tovrin {

// Width of the signed distance that ends every chunk that has a successor.
static const int CHUNK_ADDR = 8;

// Decodes the event whose first chunk starts at `block` into `sql_ev`.
// Broken chunk chains stop the process with an assertion naming the check.
void GetEventFromBlock(ParseEvent* parse_ev, const char* block, SqlEvent* sql_ev);

// Decodes like GetEventFromBlock and returns false when the event is a
// T_GTIDSET; otherwise returns true and touches neither argument.
bool GetGtidSetEventFromBlock(ParseEvent* parse_ev, const char* block, SqlEvent* sql_ev);

}  // namespace tovrin
