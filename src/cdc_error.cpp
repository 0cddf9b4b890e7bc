/*
 * Turns CDC error codes into fixed texts: 0 reads "Ok", a code from 80001 to 80016 indexes the
 * table by its distance from 80001, and any other code reads the table's last entry.
 */
#include "cdc_error.h"

namespace tovrin {

// Holds one text per code in code order, then the fallback at index 16, so a new code has to go
// before the fallback, with the range test below widened to match.
const char* g_error_str[17] = {
    "Post request miss job_type param",                                // 80001
    "Get request miss job_type param",                                 // 80002
    "Post request job_type don't support",                             // 80003
    "Post request miss paras param",                                   // 80004
    "Post request add dump table job failed",                          // 80005
    "Http request send follower or learner node, get node state first",// 80006
    "Get cluster paxos state failed",                                  // 80007
    "Cdc cluster don't have leader node now",                          // 80008
    "Post request del dump table job failed",                          // 80009
    "Parse mysql result failed",                                       // 80010
    "Add dump table param write to cluster failed",                    // 80011
    "Del dump table param delete from cluster failed",                 // 80012
    "Check input out_plugins param failed",                            // 80013
    "Post request add dump table job is exist",                        // 80014
    "Cdc json parse failed",                                           // 80015
    "Post request del dump table job is not exist",                    // 80016
    "Undefined Error code message",                                    // anything else
};

const char* getErrcodeStr(int err_code) {
    if (err_code == 0) return "Ok";
    // Example: 80010 - 80001 = 9, the tenth entry, "Parse mysql result failed".
    if (err_code >= 80001 && err_code <= 80016) return g_error_str[err_code - 80001];
    return g_error_str[16];
}

}  // namespace tovrin
