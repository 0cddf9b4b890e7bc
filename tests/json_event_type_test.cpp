/*
 * Checks each listed integer cast to EventType, both the name getEventTypeStr gives and whether
 * IsDdlType calls it DDL. Here 13 to 16 are the only values expected to be non-DDL, and every
 * value without a name reads UNKNOWN.
 */
#include "json_event_type.h"

#include <gtest/gtest.h>

#include <string>

using tovrin::EventType;

TEST(EventType, NamesAndDdlTest) {
    struct Case {
        int value;
        const char* name;
        bool ddl;
    } cases[] = {
        {0, "UNKNOWN", true},         {1, "CREATE_DB", true},     {2, "DROP_DB", true},
        {3, "CREATE_TABLE", true},    {4, "DROP_TABLE", true},    {5, "CREATE_INDEX", true},
        {6, "ALTER_TABLE", true},     {7, "DROP_INDEX", true},    {8, "RENAME_TABLE", true},
        {9, "TRUNCATE_TABLE", true},  {10, "UNKNOWN", true},      {11, "UNKNOWN", true},
        {12, "UNKNOWN", true},        {13, "INSERT", false},      {14, "UPDATE", false},
        {15, "DELETE", false},        {16, "GTIDSET", false},     {17, "UNKNOWN", true},
        {-1, "UNKNOWN", true},        {200, "UNKNOWN", true},     {255, "UNKNOWN", true},
    };
    for (const Case& c : cases) {
        // Values with no name, such as 10, 17, -1 and 255, are expected to read UNKNOWN and count
        // as DDL, as 0 does.
        EventType t = static_cast<EventType>(c.value);
        EXPECT_STREQ(tovrin::getEventTypeStr(t), c.name) << c.value;
        EXPECT_EQ(tovrin::IsDdlType(t), c.ddl) << c.value;
    }
}
