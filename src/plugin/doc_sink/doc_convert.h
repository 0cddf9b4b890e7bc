// Turning a row of a change event into a MongoDB write operation.  The steps
// are members of CEventMongo (doc_sink.h: packBatchMsg, getMsgType and their
// helpers), defined in doc_convert.cpp; this header holds the conversion of a
// row's JSON document into BSON that they share.
//
// Row convention of the source tables: a column "optype" whose value
// ('insert', 'delete', 'update', quotes included) picks the operation, a
// column "doc" holding the whole document as quoted JSON text, and for
// updates a string member "__sys_obj_id__" naming the documents to change.
// The target database is the source database's part after its first
// "_$$_"; the collection is the source table.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <string>

namespace tovrin {

// The JSON document `text` (`len` bytes, followed by a NUL) as BSON, or null
// with the reason in `reason`.  Every kind of row is read by this one
// conversion.  Besides the driver's own refusals it refuses what the driver's
// JSON reader would take in a form other than the text says: an integer
// beyond the signed 64-bit range, text after the document, a zero byte, and
// a root that is not an object.  The caller releases the document
// (bson_destroy).
bson_t* ConvertJsonDocument(const char* text, size_t len, std::string& reason);

}  // namespace tovrin
