// Event kinds of decoded change events and their names.
#pragma once

#include <cstdint>

namespace tovrin {

// Kind of a change event, as the CDC host writes it into the type byte of an
// event block.  The block reader stores that byte unchecked, so a value may
// lie anywhere from 0 to 255; every function below accepts any value.
enum class EventType : int32_t {
    T_UNKNOWN = 0,
    T_CREATE_DB = 1,
    T_DROP_DB = 2,
    T_CREATE_TABLE = 3,
    T_DROP_TABLE = 4,
    T_CREATE_INDEX = 5,
    T_ALTER_TABLE = 6,
    T_DROP_INDEX = 7,
    T_RENAME_TABLE = 8,
    T_TRUNCATE_TABLE = 9,
    T_CREATE_SEQUENCE = 10,
    T_ALTER_SEQUENCE = 11,
    T_DROP_SEQUENCE = 12,
    T_INSERT = 13,
    T_UPDATE = 14,
    T_DELETE = 15,
    T_GTIDSET = 16,  // GTID-set marker; laid out like a row event
};

// False for T_INSERT, T_UPDATE, T_DELETE and T_GTIDSET, true for everything
// else (T_UNKNOWN and values outside the enumeration included): anything that
// is not a row event is treated as DDL.
bool IsDdlType(EventType type);

// Static NUL-terminated name of the kind ("INSERT", "CREATE_DB", ...);
// "UNKNOWN" for the sequence kinds, T_UNKNOWN and undefined values.
const char* getEventTypeStr(EventType type);

}  // namespace tovrin
