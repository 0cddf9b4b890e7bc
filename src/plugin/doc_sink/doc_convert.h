// Turning a row of a change event into a MongoDB write operation: the row's
// operation kind, the conversion of its JSON document into BSON, the
// operation queued in a bulk operation, and the names a collection may have.
//
// Row convention of the source tables: a column "optype" whose value
// ('insert', 'delete', 'update', quotes included) picks the operation, a
// column "doc" holding the whole document as quoted JSON text, and for
// updates a string member "__sys_obj_id__" naming the documents to change.
// The target database is the source database's part after its first
// "_$$_"; the collection is the source table.
//
// What a row becomes:
//   insert, document with "_id"   replacement of the document with that "_id",
//                                 inserted where none is (a second run of the
//                                 row leaves the collection as the first did)
//   insert, document without it   insert (the driver gives it a new "_id", so
//                                 a second run stores a second document)
//   delete                        removal of one document matching the whole
//                                 document, member by member; a value that a
//                                 query would read as operators or a pattern
//                                 is matched with "$eq", and a member named
//                                 "$..." is refused (no query matches it)
//   update                        "$set" of the other members on every
//                                 document with its "__sys_obj_id__"
//
// Free functions without state of their own; they log only the warnings of
// rows that give no operation.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin {

// Operation kinds of a row.
enum DocOpKind { kDocNoOp = 0, kDocInsert = 1, kDocDelete = 2, kDocUpdate = 3 };

// The kind that an "optype" value (`len` bytes, quotes included) names:
// 'insert', 'delete' or 'update', byte for byte; kDocNoOp for anything else.
int DocOpKindOf(const char* optype, size_t len);

// The JSON document `text` (`len` bytes, followed by a NUL) as BSON, or null
// with the reason in `reason`.  Every kind of row is read by this one
// conversion.  Besides the driver's own refusals it refuses what the driver's
// JSON reader would take in a form other than the text says: an integer
// beyond the signed 64-bit range, text after the document, a zero byte, a
// root that is not an object, and an extended-JSON value that the driver
// would store as another value (a $numberDecimal that is no number or has
// more digits than it can hold exactly, a $timestamp part beyond 32 bits,
// regular-expression options other than i, l, m, s, u and x, a $date on a
// day or second that does not exist, a $oid, $uuid or binary subType that
// is not hex digits, a $numberDouble with text after the number,
// {"$undefined": false}, a $code or $binary text holding a zero byte, a
// name written twice with other values) or under another name.  The reason
// then names the value, its member and what the driver would have stored.
// The caller releases the document (bson_destroy).
bson_t* ConvertJsonDocument(const char* text, size_t len, std::string& reason);

// Queues in `bulk` the operation of kind `kind` (kDocInsert to kDocUpdate)
// for the row document `text` (`len` bytes, followed by a NUL), and adds 1
// to `queued` when an operation was queued.  An update without a string
// "__sys_obj_id__", or with nothing but it, queues nothing (a warning is
// logged).  False on success; true, with the reason in `err`, when the
// document cannot be converted or the driver refuses the operation.
// `shown` is the document as the failure texts show it; they show it, its
// "__sys_obj_id__" and the driver's message escaped (common/loggable_text.h),
// so that `err` is one line whatever the row holds.
bool QueueDocOperation(int kind, const char* text, size_t len, std::string_view shown,
                       mongoc_bulk_operation_t* bulk, uint32_t& queued, std::string& err);

// Why the database `db` and the table `table` cannot name a collection to
// write to, or an empty text when they can: an empty name, a NUL byte (the
// driver takes names as C strings, so the name would end there, naming
// another collection), and a table name beginning with "system." (MongoDB
// keeps its own users, roles, views and stored code in such collections).
std::string CollectionNameRefusal(const std::string& db, const std::string& table);

}  // namespace tovrin
