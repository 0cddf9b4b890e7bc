/*
 * Binlog-reading additions to the MySQL client library.
 *
 * The client library on this platform (MariaDB Connector/C) has no binlog
 * dump of the MySQL 8.0 C API.  These calls supply it beside the library,
 * built on the connection's own command sender, and add two things to it:
 * a dump request that names a replication channel and a command that
 * acknowledges a received binlog position.
 *
 * Programs that fill a MYSQL_RPL must be built against this header: the
 * record carries `channel_name` after `flags`, unlike the unchanged API.
 *
 * None of the calls is safe to use on one connection from two threads at
 * once, like every other call of the client library.
 */
#ifndef TOVRIN_MYSQL_CLIENT_EXT_BINLOG_EXT_H
#define TOVRIN_MYSQL_CLIENT_EXT_BINLOG_EXT_H

#include <stddef.h>
#include <stdint.h>

#include <mysql.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command bytes missing from the client library's command enumeration. */
enum enum_binlog_ext_command {
  /* Shares the byte of the retired COM_DELAYED_INSERT. */
  COM_BINLOG_ACK = 16,
  COM_BINLOG_DUMP_GTID = 30
};

/* Bits of MYSQL_RPL::flags.  Only the low 16 bits reach the server. */
static const int BINLOG_DUMP_NON_BLOCK = 1;    /* end of stream at end of log */
static const int BINLOG_DUMP_CHANNEL_NAME = 128; /* request names a channel */
/* Never sent: selects the GTID form of the dump request. */
static const unsigned int MYSQL_RPL_GTID = 1u << 16;

/* Client errors the library's error list does not carry. */
#ifndef CR_FILE_NAME_TOO_LONG
#define CR_FILE_NAME_TOO_LONG 2063
#endif

/* One binlog dump: the request going out and the last event coming in. */
typedef struct MYSQL_RPL {
  size_t file_name_length;  /* length of file_name; 0 means strlen */
  const char *file_name;    /* binlog file to start in; null means "" */
  uint64_t start_position;  /* plain form sends only the low 32 bits */
  unsigned int server_id;   /* the id this client replicates as */
  unsigned int flags;       /* BINLOG_DUMP_* bits, MYSQL_RPL_GTID */
  const char *channel_name; /* NUL-terminated, or null for an empty name;
                               sent only with BINLOG_DUMP_CHANNEL_NAME */
  size_t gtid_set_encoded_size; /* 0 sends an empty set (8 zero bytes) */
  /* When set, writes gtid_set_encoded_size bytes of GTID data at
     packet_gtid_set instead of copying them from gtid_set_arg. */
  void (*fix_gtid_set)(struct MYSQL_RPL *rpl, unsigned char *packet_gtid_set);
  void *gtid_set_arg;       /* GTID data, or the callback's argument */
  unsigned long size;       /* set by mysql_binlog_fetch; 0 at end of stream */
  const unsigned char *buffer; /* set by mysql_binlog_fetch: the packet as
                                  received, its first byte the OK marker */
} MYSQL_RPL;

/*
 * Sends the binlog dump request (COM_BINLOG_DUMP, or COM_BINLOG_DUMP_GTID
 * when flags hold MYSQL_RPL_GTID).  No reply is read: the events follow
 * through mysql_binlog_fetch.  Returns 0, or -1 with the error on `mysql`.
 * A channel name must be shorter than 65535 bytes.
 */
int mysql_binlog_open(MYSQL *mysql, MYSQL_RPL *rpl);

/*
 * Reads the next packet of the dump into rpl->buffer / rpl->size (valid
 * until the next call on the connection).  At the end of the stream
 * (non-blocking dump) it returns 0 with rpl->size 0.  Returns -1 with the
 * error on `mysql` when the server sends an error or the read fails.
 */
int mysql_binlog_fetch(MYSQL *mysql, MYSQL_RPL *rpl);

/*
 * Ends a dump by closing the network connection, which the server keeps
 * streaming on otherwise.  The handle itself stays for mysql_close.
 */
void mysql_binlog_close(MYSQL *mysql, MYSQL_RPL *rpl);

/*
 * Acknowledges a received binlog position (COM_BINLOG_ACK) and waits for
 * the server's reply.  Returns 0, or 1 with the error on `mysql`.
 */
int mysql_send_binlog_ack(MYSQL *mysql, unsigned int server_id,
                          unsigned long long fno, unsigned long long offset);

#ifdef __cplusplus
}
#endif

#endif /* TOVRIN_MYSQL_CLIENT_EXT_BINLOG_EXT_H */
