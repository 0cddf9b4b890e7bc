// Masking of secrets in texts that sync_audit logs although it could not
// read them (a reply body, a plug-in parameter):
//
//   LOG_CRIT << "json parse http resp msg: " << LoggableText(MaskSecretsForLog(body, 4096)) ...
//
// The result is not yet escaped for a log line (LoggableText does that).
#pragma once

#include <cstddef>
#include <string>

// `text` as it may be shown.
//
// A text that is not valid JSON is shown only up to the first place where a
// secret could start: a name holding "passw" (any case), a backslash (which
// can spell one: an escape, a nested JSON text), a percent escape ("%" and
// two hex digits, which can spell one just as well: form and URL encoding)
// or a URL's "://" (user information).  Everything from there to the end is withheld, and only its
// length shown: "[<n> bytes withheld]".  Nothing after that place is shown,
// whatever follows it.
//
// A valid JSON text is shown member by member: the value of every member
// whose name, its escapes read, may spell a secret (it holds "passw" in any
// case, or still a backslash, a percent escape or "://") is shown as "***"
// (a string keeps its quotes: "***"), an object or array value as well.
// Every other string, names included, is shown by the same rule as a text
// that is not JSON (up to its first backslash, percent escape, "passw" or
// "://", the rest of the string withheld with its length); a name of
// letters, digits, "_", "." and "-" only is shown whole.
//
// At most `max_shown` bytes are shown (the masks and notes included); the
// cut falls between whole UTF-8 characters and the rest is withheld.
//
// Time and memory are linear in the size of the text.
std::string MaskSecretsForLog(const std::string& text, size_t max_shown = std::string::npos);
