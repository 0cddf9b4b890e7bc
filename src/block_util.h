// Decoded change events, the reader of chunked event blocks and the parallel
// parse handle.
//
// The CDC host writes each change event as a chain of chunks in its own
// memory; the plug-ins decode them in place.  Records copy no text: every text
// value is a list of pieces pointing into the host's chunks, so a record is
// readable only while the blocks it came from stay alive and unchanged.
//
// Everything here is a plain structure with public members: the host creates
// the parse handle and the plug-ins read its slots and records in place, so
// the layouts are shared by both sides of the library boundary and must not
// change without rebuilding both.
//
// This is the header to include.  The declarations live in one header per
// part, under events/: the records (event_record.h), the field decoder and
// the block reader (field_decoder.h, block_reader.h), the result slots
// (slot_pool.h) and the parse handle (parse_handle.h).
#pragma once

#include "events/block_reader.h"
#include "events/event_record.h"
#include "events/field_decoder.h"
#include "events/parse_handle.h"
#include "events/slot_pool.h"
