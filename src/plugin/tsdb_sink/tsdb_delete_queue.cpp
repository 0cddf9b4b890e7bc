/*
 * Walks the queued statements by their end offsets and moves head_ only past sent ones, so a later
 * send resumes at the failed statement; it empties the queue once all are sent.
 */
#include "plugin/tsdb_sink/tsdb_delete_queue.h"

namespace tovrin {

bool TdDeleteQueue::send(const std::function<bool(const char*, size_t)>& send_one) {
    while (head_ < ends_.size()) {
        const size_t begin = head_ == 0 ? 0 : ends_[head_ - 1];
        if (send_one(texts_.str() + begin, ends_[head_] - begin)) return true;
        ++head_;
    }
    clear();
    return false;
}

void TdDeleteQueue::clear() {
    texts_.setStr(nullptr);
    ends_.clear();
    head_ = 0;
}

}  // namespace tovrin
