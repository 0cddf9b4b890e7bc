/*
 * Classifies event kinds as row or DDL and maps each to a fixed name.
 */
#include "json_event_type.h"

namespace tovrin {

// Any value outside the four row kinds, such as 0, 10 or 200, falls to default and counts as DDL.
bool IsDdlType(EventType type) {
    switch (type) {
        case EventType::T_INSERT:
        case EventType::T_UPDATE:
        case EventType::T_DELETE:
        case EventType::T_GTIDSET:
            return false;
        default:
            return true;
    }
}

// Returns string literals, so the result never needs freeing and stays valid for the whole run;
// 255 or 11 reaches default and gives "UNKNOWN".
const char* getEventTypeStr(EventType type) {
    switch (type) {
        case EventType::T_CREATE_DB:
            return "CREATE_DB";
        case EventType::T_DROP_DB:
            return "DROP_DB";
        case EventType::T_CREATE_TABLE:
            return "CREATE_TABLE";
        case EventType::T_DROP_TABLE:
            return "DROP_TABLE";
        case EventType::T_CREATE_INDEX:
            return "CREATE_INDEX";
        case EventType::T_ALTER_TABLE:
            return "ALTER_TABLE";
        case EventType::T_DROP_INDEX:
            return "DROP_INDEX";
        case EventType::T_RENAME_TABLE:
            return "RENAME_TABLE";
        case EventType::T_TRUNCATE_TABLE:
            return "TRUNCATE_TABLE";
        case EventType::T_INSERT:
            return "INSERT";
        case EventType::T_UPDATE:
            return "UPDATE";
        case EventType::T_DELETE:
            return "DELETE";
        case EventType::T_GTIDSET:
            return "GTIDSET";
        default:
            // The sequence kinds have no name of their own either.
            return "UNKNOWN";
    }
}

}  // namespace tovrin
