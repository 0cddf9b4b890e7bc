/*
 * Manages the row buffers of a target's tag-value sets. Each new row gets a buffer from
 * TdMsg::takeRowBuffer, which tries the set's free buffers first, then the target's spare pool,
 * and only then the heap. Pending rows go out in order, one INSERT statement each. Once a set has
 * nothing pending, setIdle moves its buffers to the spare pool and trims that pool to
 * kSpareRowsPerTarget. packRow always reads position pack_pos_, so each packRow needs a rowSent
 * before the next row can be packed.
 */
#include "plugin/tsdb_sink/tsdb_target.h"

#include <new>

#include "common/always_assert.h"

namespace tovrin {

TdTag::TdTag() : pack_pos_(0), used_num_(0), table_made_(false) {}

TdTag::~TdTag() {
    for (DynamicStr* s : row_body_) delete s;
}

bool TdTag::matchTagVals(const std::map<std::string, std::string>& tag_vals) {
    // Both maps have the same size, so finding every key with an equal value means the maps are
    // equal.
    TOVRIN_ASSERT(tag_vals.size() == tag_vals_.size());
    for (const auto& kv : tag_vals) {
        auto it = tag_vals_.find(kv.first);
        if (it == tag_vals_.end() || it->second != kv.second) return false;
    }
    return true;
}

void TdTag::addRowVal(DynamicStr* str) {
    // Only called when every buffer is in use, so the new one lands at
    // position used_num_.
    row_body_.push_back(str);
    used_num_ += 1;
}

DynamicStr* TdTag::GetRowStr() {
    if (static_cast<size_t>(used_num_) >= row_body_.size()) return nullptr;
    DynamicStr* s = row_body_[used_num_];
    used_num_ += 1;
    return s;
}

void TdTag::dropLastRow() {
    used_num_ -= 1;
    row_body_[used_num_]->setStr(nullptr);
}

void TdTag::releaseRows(std::vector<DynamicStr*>& spare) {
    // A set with pending rows keeps its buffers, so those rows are not lost.
    if (hasPending()) return;
    for (DynamicStr* r : row_body_) {
        r->setStr(nullptr);
        spare.push_back(r);
    }
    row_body_.clear();
    pack_pos_ = used_num_ = 0;
}

bool TdTag::packRow(DynamicStr* dml, const std::string& col_list) {
    if (pack_pos_ >= used_num_) return true;
    DynamicStr* row = row_body_[pack_pos_];
    dml->appendMem(kInsertInto, kInsertIntoLen);
    dml->appendMem(row_header_.data(), row_header_.size());
    dml->appendMem(col_list.data(), col_list.size());
    dml->appendByte(' ');
    // Rows are size-checked when packed (CEventTd::packInsertRow), so the
    // row always fits behind its header in an otherwise empty statement.
    dml->appendMem(row->str(), row->length());
    dml->appendByte(';');
    return false;
}

void TdTag::rowSent() {
    table_made_ = true;
    row_body_[pack_pos_]->setStr(nullptr);
    pack_pos_ += 1;
    // When the last pending row is sent (for example pack_pos_ 2 becomes 3 with used_num_ 3), both
    // counters return to 0, so the next rows reuse buffers from position 0.
    if (pack_pos_ == used_num_) pack_pos_ = used_num_ = 0;
}

void TdTag::dropPending() {
    for (int32_t i = pack_pos_; i < used_num_; ++i) row_body_[i]->setStr(nullptr);
    pack_pos_ = used_num_ = 0;
}

int TdMsg::getTagValsPos(const std::map<std::string, std::string>& tag_vals) {
    for (size_t i = 0; i < sub_tags_.size(); ++i)
        if (sub_tags_[i]->matchTagVals(tag_vals)) return static_cast<int>(i);
    return -1;
}

DynamicStr* TdMsg::takeRowBuffer(TdTag* set) {
    DynamicStr* row = set->GetRowStr();
    if (row) return row;
    if (!spare_rows_.empty()) {
        row = spare_rows_.back();
        spare_rows_.pop_back();
    } else {
        row = new (std::nothrow) DynamicStr();
        // If allocation or initStr fails (non-zero), the process stops.
        if (!row || row->initStr("", kRowBufferSize)) TOVRIN_ASSERT(0);
    }
    set->addRowVal(row);
    return row;
}

void TdMsg::setIdle(TdTag* set) {
    set->releaseRows(spare_rows_);
    // The trim runs after the release, so with 1030 spares, 6 are freed.
    while (spare_rows_.size() > kSpareRowsPerTarget) {
        delete spare_rows_.back();
        spare_rows_.pop_back();
    }
}

bool TdMsg::markPending(int32_t idx) {
    pending_sets_.push_back(idx);
    // The result is true only when this push made the list non-empty.
    return pending_sets_.size() == 1;
}

}  // namespace tovrin
