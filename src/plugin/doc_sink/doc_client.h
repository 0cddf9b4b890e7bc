// The MongoDB sink's driver client: the connection URI built from the
// parameter, the client made from it, and libmongoc's process-wide state.
//   - the URI is "mongodb://", then "user:password@" when both are set
//     (percent-encoded), then the parameter's address text as written;
//   - creating the client sends nothing: an unreachable server or a refused
//     login first shows at the first flush;
//   - when the driver refuses the URI or the client, the reason shows no
//     secret: not the password, nor one written into the address, nor the
//     value of an option whose name holds "password", "secret", "token" or
//     "key" (any case; within authMechanismProperties, of such a property,
//     its separators read percent-decoded as the driver reads them).  An
//     option may start after "?", "&" or ";".  They are masked as "******"
//     in the address, and whole, in every spelling, wherever they stand.  The driver's message quotes the
//     address's own text, possibly cut short, so when the settings hold a
//     secret it is shown only up to its first double quote, the rest
//     withheld with its length: "[N bytes withheld: they may quote the
//     address]".
//
// The driver's process-wide state is shared by every sink instance of this
// library and outlives them all (see MongoDriverUsed).
#pragma once

#include <mongoc/mongoc.h>

#include <string>

#include "plugin/doc_sink/doc_param.h"

namespace tovrin {

// A new driver client for the connection settings of `conf`, set to the
// driver's error-reporting version 2; null, with the reason in `err`, when
// the driver refuses the URI ("failed to parse URI: ...") or the client
// ("connect url ... failed ...").  The caller destroys the client with
// DestroyMongoClient: until then the driver's log messages are masked by
// the secrets of its settings.  Call MongoDriverUsed first.
mongoc_client_t* NewMongoClient(const MongoConf& conf, std::string& err);

// Destroys a client of NewMongoClient (null: nothing) and forgets its
// secrets.
void DestroyMongoClient(mongoc_client_t* client);

// Sets up libmongoc's process-wide state on the first call; later calls do
// nothing.  The driver's log messages (which quote outside text, such as an
// option name of the address) are then written as its default handler
// writes them, escaped (common/loggable_text.h); the default handler is set
// again when this library is unloaded.  mongoc_init takes effect once per process and mongoc_cleanup
// cannot be undone, so no instance releases it on Close, where an instance
// made earlier or later may still use it.  It is released when this library
// is unloaded (or the process ends).  Safe to call from any thread.
void MongoDriverUsed();

// The address `url` (the parameter's mongo_url) as it is shown: a password
// written into it ("user:password@host") and the value of every secret
// option (see above) replaced by the mask that hides mongo_passwd, e.g.
// "admin:******@h:1/?tlsCertificateKeyFilePassword=******&w=1".
std::string MaskUrlPassword(const std::string& url);

// `text` percent-encoded for the user or password of a connection URI: RFC
// 3986 unreserved characters stay as they are, every other byte becomes %XX.
std::string EncodeUriUserinfo(const std::string& text);

}  // namespace tovrin
