// How a sink reports a parameter text that is not JSON.  The text holds the
// target's password, in whatever spelling the writer chose (quotes, escapes),
// so no masking can be trusted: it is left out, and the parse error's code
// and offset say where the text is broken.
//
//   if (doc.HasParseError()) { SetParamParseError(*this, doc, "\n"); return true; }
//
// `tail` ends the text: the TDengine sink's failure texts end with a line
// feed, the MongoDB sink's do not.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "cdc_error.h"

namespace tovrin {

inline void SetParamParseError(ErrorBase& err, const rapidjson::Document& doc, const char* tail) {
    err.setErr("parse param failed: %d at offset %zu (%s)%s", static_cast<int>(doc.GetParseError()),
               doc.GetErrorOffset(), rapidjson::GetParseError_En(doc.GetParseError()), tail);
}

}  // namespace tovrin
