// Helpers of the table comparison that the tests reach directly: the choice
// of a table's keys from its index statistics (table_shape.h).
#pragma once

#include "log_text.h"
#include "table_shape.h"
