// The TDengine sink's DELETE statements waiting to be sent.
//
// Order: deletes and inserts of the same rows must reach the server in event
// order, or an insert followed by a delete of the row (or a delete followed
// by its re-insert) would end differently than at the source.  So
//   - a delete event first flushes every INSERT row packed before it, and
//   - the queue is sent before any INSERT row, its statements in event order.
// Every queued DELETE then precedes, in event order, every pending INSERT
// row.  A statement that fails to send stays first in line until the sink
// drops what its failed list left (clear()).
//
//   DynamicStr& text = queue.open();   // append one statement's text
//   if (refused) queue.drop(); else queue.commit();
//   if (queue.send(sendOne)) ...       // at a flush, before the INSERT rows
//   queue.clear();                     // after a failed list: nothing kept
//
// Not thread-safe: used only on the host's thread that calls Execute.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "common/dynamic_str.h"

namespace tovrin {

class TdDeleteQueue {
public:
    TdDeleteQueue() : head_(0) {}
    TdDeleteQueue(const TdDeleteQueue&) = delete;
    TdDeleteQueue& operator=(const TdDeleteQueue&) = delete;

    bool empty() const { return head_ == ends_.size(); }

    // The buffer to append the next statement's text to, behind the queued
    // ones; the text counts only once commit() is called.
    DynamicStr& open() { return texts_; }
    // Length of the text appended since the last commit or drop.
    size_t openLength() const { return texts_.length() - queuedEnd(); }
    // Queues the text appended since the last commit or drop.
    void commit() { ends_.push_back(texts_.length()); }
    // Forgets the text appended since the last commit or drop.
    void drop() { texts_.trunc(openLength()); }

    // Sends the queued statements in order, each with `send_one(text, len)`,
    // which returns true on failure.  Stops at the first failure (true), the
    // failed statement staying first in line; false once the queue is empty.
    bool send(const std::function<bool(const char*, size_t)>& send_one);
    // Forgets every queued statement, sent or not.
    void clear();

private:
    size_t queuedEnd() const { return ends_.empty() ? 0 : ends_.back(); }

    DynamicStr texts_;          // the statements back to back
    std::vector<size_t> ends_;  // end of statement i in texts_
    size_t head_;               // first statement not sent
};

}  // namespace tovrin
