#include "events/parse_handle.h"

#include <chrono>

#include "events/block_reader.h"

namespace tovrin {

namespace {

const std::chrono::milliseconds kIdlePoll(20);

// The length of a block list for Parse.  The old string ABI's list keeps no
// count and size() walks it; that walk is then made here, once, and notes a
// mark every kMarkStride positions so that no worker walks the list again
// from its head.  Otherwise the stored count is read and no mark is taken.
size_t countList(const std::list<char*>& list,
                 std::vector<std::list<char*>::const_iterator>& marks) {
    marks.clear();
#if _GLIBCXX_USE_CXX11_ABI
    return list.size();
#else
    size_t n = 0;
    const size_t stride = ParallelParseEvent::kMarkStride;
    for (auto it = list.begin(); it != list.end(); ++it, ++n) {
        if (n % stride == 0) {
            marks.push_back(it);
        }
    }
    return n;
#endif
}

}  // namespace

ParserEvWork::ParserEvWork(int id)
    : id_(id),
      wrk_thd_(nullptr),
      is_quit_(false),
      stop_parse_(false),
      ev_list_(nullptr),
      parallel_parse_ev_(nullptr),
      parse_ev_(nullptr),
      bpos_(-1),
      epos_(-1) {}

ParserEvWork::~ParserEvWork() {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        is_quit_ = true;
    }
    cv_.notify_all();
    if (wrk_thd_ != nullptr) {
        wrk_thd_->join();
        delete wrk_thd_;
    }
    delete parse_ev_;
}

bool ParserEvWork::init(ParallelParseEvent* parallel_parse_ev) {
    parallel_parse_ev_ = parallel_parse_ev;
    parse_ev_ = new ParseEvent;
    wrk_thd_ = new std::thread(&ParserEvWork::run, this);
    return false;
}

void ParserEvWork::work_step(const std::list<char*>* ev_list, int bpos, int epos) {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        stop_parse_ = false;
        ev_list_ = ev_list;
        bpos_ = bpos;
        epos_ = epos;
    }
    cv_.notify_all();
}

void ParserEvWork::SetStopParse() {
    std::lock_guard<std::mutex> lock(mtx_);
    stop_parse_ = true;
}

void ParserEvWork::waitIdle() {
    std::unique_lock<std::mutex> lock(mtx_);
    cv_.wait(lock, [this] { return bpos_ == -1; });
}

void ParserEvWork::run() {
    std::unique_lock<std::mutex> lock(mtx_);
    while (!is_quit_) {
        if (bpos_ == -1) {
            // Idle: poll every 20 ms; a hand-over or a quit wakes us early.
            cv_.wait_for(lock, kIdlePoll);
            continue;
        }
        lock.unlock();
        work();
        lock.lock();
        bpos_ = -1;
        cv_.notify_all();
    }
}

void ParserEvWork::work() {
    const std::list<char*>* ev_list;
    int bpos;
    int epos;
    {
        std::lock_guard<std::mutex> lock(mtx_);
        ev_list = ev_list_;
        bpos = bpos_;
        epos = epos_;
    }
    // Start from the last mark at or before the range, if the list was
    // marked; the marks were written before the range was handed over.
    int pos = 0;
    auto it = ev_list->begin();
    const auto& marks = parallel_parse_ev_->marks_;
    const size_t mark = static_cast<size_t>(bpos / ParallelParseEvent::kMarkStride);
    if (mark < marks.size()) {
        it = marks[mark];
        pos = static_cast<int>(mark) * ParallelParseEvent::kMarkStride;
    }
    // Positions before the range are only stepped over: a stop that comes in
    // meanwhile is seen at the range's first element, before any decoding,
    // and the lock is not taken once per skipped element.
    for (; it != ev_list->end() && pos < bpos; ++it, ++pos) {
    }
    for (; it != ev_list->end(); ++it, ++pos) {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            if (stop_parse_) {
                return;
            }
        }
        if (pos >= epos) {
            return;
        }
        parseEv(*it, pos);
        if (pos == epos - 1) {
            // Done: the list may be released as soon as the last slot is
            // flagged, so it is not touched again.
            return;
        }
    }
}

void ParserEvWork::parseEv(const char* ev, const int& pos) {
    MemSqlEv* slot = parallel_parse_ev_->sql_buf_->GetElemByPos(static_cast<size_t>(pos));
    GetEventFromBlock(parse_ev_, ev, slot->sql_ev_);
    slot->UpdateState(true);
}

ParallelParseEvent::ParallelParseEvent(int thread_num)
    : sql_buf_(nullptr), thread_num_(thread_num < 1 ? 1 : thread_num) {}

ParallelParseEvent::~ParallelParseEvent() {
    // Deleting a worker joins its thread, which first runs the range it is
    // decoding to its end (or to a stop); a range handed over but not begun
    // is dropped.  Either way nothing writes into the pool after the last
    // join, so the pool goes last.
    for (ParserEvWork* work : ev_works_) {
        delete work;
    }
    delete sql_buf_;
}

bool ParallelParseEvent::Init() {
    for (int i = 0; i < thread_num_; ++i) {
        ParserEvWork* work = new ParserEvWork(i);
        ev_works_.push_back(work);
        work->init(this);
    }
    sql_buf_ = new MemSqlBuf;
    return false;
}

bool ParallelParseEvent::Parse(const std::list<char*>& ev_list) {
    // Slots of the previous list may still be written by a worker that holds
    // a range of it.
    for (ParserEvWork* work : ev_works_) {
        work->waitIdle();
    }
    const size_t n = countList(ev_list, marks_);
    if (sql_buf_->Reserve(n)) {
        setErr("%s", sql_buf_->getErr());
        return true;
    }
    const int32_t num = static_cast<int32_t>(n);
    const int32_t step = num / thread_num_;
    const int32_t left = num % thread_num_;
    if (num == 0) {
        return false;
    }
    ev_works_[0]->work_step(&ev_list, 0, step + left);
    int32_t begin = step + left;
    for (int i = 1; i < thread_num_ && begin < num; ++i) {
        ev_works_[i]->work_step(&ev_list, begin, begin + step);
        begin += step;
    }
    return false;
}

void ParallelParseEvent::StopParse() {
    for (ParserEvWork* work : ev_works_) {
        work->SetStopParse();
    }
}

}  // namespace tovrin
