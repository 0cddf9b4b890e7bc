#include "mysql_client_ext/binlog_ext.h"

#include <cstdlib>
#include <cstring>

#include <errmsg.h>

#include "common/always_assert.h"

namespace {

// Field sizes of the dump requests.
constexpr size_t kPositionSize = 4;       // plain form: low 32 bits
constexpr size_t kGtidPositionSize = 8;   // GTID form: all 64 bits
constexpr size_t kFlagsSize = 2;
constexpr size_t kServerIdSize = 4;
constexpr size_t kNameLengthSize = 4;     // GTID form: file name length
constexpr size_t kDataSizeSize = 4;       // GTID form: GTID data size
constexpr size_t kChannelLengthSize = 2;
constexpr size_t kEmptyGtidSetSize = 8;   // an encoded set holding no SIDs
constexpr size_t kAckSize = 4 + 8 + 8;

constexpr uint64_t kMaxFileNameLength = 4294967295ULL;

const char kFileNameTooLong[] = "File name is too long";
const char kOutOfMemory[] = "MySQL client ran out of memory";
const char kOutOfSync[] = "Commands out of sync; you can't run this command now";
const char kMalformedPacket[] = "Malformed packet";

constexpr unsigned char kEofMarker = 254;
constexpr unsigned long kEofMaxLength = 8;
// Connector/C reports a failed read as packet_error, an unsigned int -1.
constexpr unsigned long kReadFailed = packet_error;

// Records a client-side error on the connection the way the library does:
// number, SQLSTATE "HY000" and text, read back by mysql_errno, mysql_error
// and mysql_sqlstate.
void setClientError(MYSQL* mysql, unsigned int code, const char* text) {
    mysql->net.last_errno = code;
    strncpy(mysql->net.last_error, text, sizeof(mysql->net.last_error) - 1);
    mysql->net.last_error[sizeof(mysql->net.last_error) - 1] = '\0';
    memcpy(mysql->net.sqlstate, "HY000", sizeof("HY000"));
}

// Connector/C installs its command sender at mysql_init, but sending on a
// handle without a network connection makes it try to reconnect.  A handle
// that never connected (or whose connection was closed) has no sender we
// may use, so such a handle is refused as out of sync.
bool hasSender(const MYSQL* mysql) {
    return mysql->methods != nullptr && mysql->methods->db_command != nullptr &&
           mysql->net.pvio != nullptr;
}

// Little-endian writers; each returns the position after the field.
unsigned char* put2(unsigned char* p, uint64_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    return p + 2;
}

unsigned char* put4(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
    return p + 4;
}

unsigned char* put8(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
    return p + 8;
}

// Adds `b` to `*sum`; false when the total does not fit a size_t.
bool addSize(size_t* sum, size_t b) {
    if (b > SIZE_MAX - *sum) return false;
    *sum += b;
    return true;
}

// The channel block: its 2-byte length and, for a named channel, the name.
unsigned char* putChannel(unsigned char* p, const char* channel, size_t cnl) {
    TOVRIN_ASSERT(cnl < (65535));
    p = put2(p, cnl);
    if (channel != nullptr) {
        memcpy(p, channel, cnl);
        p += cnl;
    }
    return p;
}

}  // namespace

extern "C" int mysql_binlog_open(MYSQL* mysql, MYSQL_RPL* rpl) {
    TOVRIN_ASSERT(mysql != nullptr);
    TOVRIN_ASSERT(rpl != nullptr);

    if (rpl->file_name == nullptr) {
        rpl->file_name = "";
        rpl->file_name_length = 0;
    } else if (rpl->file_name_length == 0) {
        rpl->file_name_length = strlen(rpl->file_name);
    }
    if (rpl->file_name_length > kMaxFileNameLength) {
        setClientError(mysql, CR_FILE_NAME_TOO_LONG, kFileNameTooLong);
        return -1;
    }

    const bool with_channel = (rpl->flags & BINLOG_DUMP_CHANNEL_NAME) != 0;
    const size_t cnl = with_channel && rpl->channel_name != nullptr ? strlen(rpl->channel_name) : 0;
    const size_t channel_block = with_channel ? kChannelLengthSize + cnl : 0;
    const bool gtid_form = (rpl->flags & MYSQL_RPL_GTID) != 0;
    const size_t gtid_data_size =
        rpl->gtid_set_encoded_size != 0 ? rpl->gtid_set_encoded_size : kEmptyGtidSetSize;

    // A size that does not even fit a size_t cannot be allocated either.
    size_t command_size = 0;
    bool fits = true;
    if (gtid_form) {
        fits = addSize(&command_size, kFlagsSize + kServerIdSize + kNameLengthSize) &&
               addSize(&command_size, rpl->file_name_length) &&
               addSize(&command_size, kGtidPositionSize + kDataSizeSize) &&
               addSize(&command_size, gtid_data_size) && addSize(&command_size, channel_block);
    } else {
        fits = addSize(&command_size, kPositionSize + kFlagsSize + kServerIdSize) &&
               addSize(&command_size, channel_block) &&
               addSize(&command_size, rpl->file_name_length);
    }
    size_t alloc_size = command_size;
    unsigned char* command = nullptr;
    if (fits && addSize(&alloc_size, 1)) {
        command = static_cast<unsigned char*>(malloc(alloc_size));
    }
    if (command == nullptr) {
        setClientError(mysql, CR_OUT_OF_MEMORY, kOutOfMemory);
        return -1;
    }

    const uint64_t flags = rpl->flags & 0xFFFFu;
    unsigned char* p = command;
    if (gtid_form) {
        p = put2(p, flags);
        p = put4(p, rpl->server_id);
        p = put4(p, rpl->file_name_length);
        memcpy(p, rpl->file_name, rpl->file_name_length);
        p += rpl->file_name_length;
        p = put8(p, rpl->start_position);
        if (rpl->gtid_set_encoded_size == 0) {
            p = put4(p, kEmptyGtidSetSize);
            memset(p, 0, kEmptyGtidSetSize);
        } else {
            p = put4(p, rpl->gtid_set_encoded_size);
            if (rpl->fix_gtid_set != nullptr) {
                rpl->fix_gtid_set(rpl, p);
            } else {
                memcpy(p, rpl->gtid_set_arg, rpl->gtid_set_encoded_size);
            }
        }
        p += gtid_data_size;
        if (with_channel) p = putChannel(p, rpl->channel_name, cnl);
    } else {
        p = put4(p, rpl->start_position & 0xFFFFFFFFu);
        p = put2(p, flags);
        p = put4(p, rpl->server_id);
        if (with_channel) p = putChannel(p, rpl->channel_name, cnl);
        memcpy(p, rpl->file_name, rpl->file_name_length);
        p += rpl->file_name_length;
    }
    command_size = static_cast<size_t>(p - command);
    TOVRIN_ASSERT(command_size == (alloc_size - 1));

    int result = 0;
    if (!hasSender(mysql)) {
        setClientError(mysql, CR_COMMANDS_OUT_OF_SYNC, kOutOfSync);
        result = -1;
    } else {
        // skip_check: nothing is read here; the events follow the request.
        const int cmd = gtid_form ? static_cast<int>(COM_BINLOG_DUMP_GTID)
                                  : static_cast<int>(COM_BINLOG_DUMP);
        if (mysql->methods->db_command(mysql, static_cast<enum enum_server_command>(cmd),
                                       reinterpret_cast<const char*>(command),
                                       command_size, 1, nullptr) != 0) {
            result = -1;
        }
    }
    free(command);
    return result;
}

extern "C" int mysql_binlog_fetch(MYSQL* mysql, MYSQL_RPL* rpl) {
    if (mysql->net.pvio == nullptr) {
        setClientError(mysql, CR_COMMANDS_OUT_OF_SYNC, kOutOfSync);
        return -1;
    }
    // Reads one packet; an error packet from the server is turned into the
    // connection's error by the library.
    const unsigned long length = mysql_net_read_packet(mysql);
    if (length == kReadFailed) return -1;
    // Connector/C already fails an empty packet as a lost connection; the
    // check keeps the marker test below off a byte that was never received.
    if (length == 0) {
        setClientError(mysql, CR_MALFORMED_PACKET, kMalformedPacket);
        return -1;
    }
    const unsigned char* packet = mysql->net.read_pos;
    if (length < kEofMaxLength && packet[0] == kEofMarker) {
        rpl->buffer = nullptr;
        rpl->size = 0;
        return 0;
    }
    rpl->buffer = packet;
    rpl->size = length;
    return 0;
}

extern "C" void mysql_binlog_close(MYSQL* mysql, MYSQL_RPL* rpl) {
    (void)rpl;
    if (mysql == nullptr || mysql->net.pvio == nullptr) return;
    if (mysql->methods != nullptr && mysql->methods->db_close != nullptr) {
        mysql->methods->db_close(mysql);
    }
}

extern "C" int mysql_send_binlog_ack(MYSQL* mysql, unsigned int server_id,
                                     unsigned long long fno, unsigned long long offset) {
    unsigned char payload[kAckSize];
    unsigned char* p = put4(payload, server_id);
    p = put8(p, fno);
    put8(p, offset);

    if (!hasSender(mysql)) {
        setClientError(mysql, CR_COMMANDS_OUT_OF_SYNC, kOutOfSync);
        return 1;
    }
    // Without skip_check the sender reads the reply and fails on an error
    // packet or a failed read.
    const int rc = mysql->methods->db_command(mysql,
                                              static_cast<enum enum_server_command>(COM_BINLOG_ACK),
                                              reinterpret_cast<const char*>(payload), kAckSize, 0,
                                              nullptr);
    return rc == 0 ? 0 : 1;
}
