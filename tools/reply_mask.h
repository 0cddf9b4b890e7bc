// Masking of secrets in texts that sync_audit logs although they are not
// valid JSON (a reply body, a plug-in parameter):
//
//   LOG_CRIT << "json parse http resp msg: " << LoggableText(MaskSecretsForLog(body)) ...
//
// The result is not yet escaped for a log line (LoggableText does that).
#pragma once

#include <string>

// `text` with the value of every name that holds "passw" (any case) masked.
//
// A name is "passw" and what follows it up to a ":", "=", "<" or ">" (in any
// JSON spelling: escaped, in a JSON text nested in a string, \u escapes),
// with anything but ",", ";", "{", "}" and "&" between; a name written
// between quotes ends at its closing quote, so a separator inside it
// ("passwd->new", "password:") is read both ways.  A text without a
// separator after its "passw" ("Password expired") is shown as it is.
//
// A value is masked as "***" and the text goes on after it only where its
// end is certain:
// - a JSON string value ("password":"v") keeps its quotes: "***", where
//   its closing quote is followed by blanks and ",", "}", "]", the end of
//   the text or of the string around it; else the rest of the text is
//   withheld (the quote may not have been escaped by its writer, or have
//   closed the name the separator stood in);
// - a quoted value ('v', "v", glued quoted parts) that is no JSON member's
//   ends at white space, ",", ";", "&", ")", "}" or "]" right after a
//   closing quote;
// - an unquoted value ends at a line break, at the end of the text, at the
//   closing quote of the JSON string it stands in, and as the value of a
//   JSON member also at ",", "}" or "]" (never at a blank: a value may hold
//   blanks);
// - the JSON strings are followed from the first character of a text that
//   opens with "{" or "["; in any other text no string ends a value.
// A separator after a masked value, before the entry ends, starts another
// value (the first separator may have stood inside a quoted name).
// Everything from a value whose end is not certain (an object or array, a
// quote that does not close, a quote or escape spelled as \u, a value that
// is empty where the string around it closes) to the end of the text is
// withheld, and only its length shown: "[<n> bytes withheld]".
// A text that builds an escape only a second reading sees (a backslash
// spelled \u005c, the "u" or a hex digit of a nested \u escape spelled as
// a \u escape itself) is withheld whole: that reading could find names the
// first one does not see.
//
// Time and memory are linear in the size of the text: it is read once, from
// left to right.
std::string MaskSecretsForLog(const std::string& text);
