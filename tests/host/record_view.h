// Reads a decoded record back into an EventDesc, so that tests compare what
// the decoder produced with what the encoder wrote.  Header-only: it works
// with either string ABI.
#pragma once

#include <string>

#include "block_util.h"
#include "host/event_encoder.h"

namespace tovrin {
namespace testhost {

// The value of a text: its used pieces, concatenated.
inline std::string Text(const BufStr& s) {
    std::string out;
    for (size_t i = 0; i < s.used_num_; ++i) {
        out.append(s.elems_[i]->str_, s.elems_[i]->len_);
    }
    return out;
}

inline std::vector<Row> Rows(const RowStrList& rows) {
    std::vector<Row> out;
    for (size_t r = 0; r < rows.used_num_; ++r) {
        const NameStrList* row = rows.elems_[r];
        Row values;
        for (size_t c = 0; c < row->used_num_; ++c) {
            values.push_back(Text(*row->elems_[c]));
        }
        out.push_back(values);
    }
    return out;
}

inline EventDesc ToDesc(const SqlEvent& ev) {
    EventDesc s;
    s.type = ev.type_;
    s.db = Text(ev.db_name_);
    s.table = Text(ev.tb_name_);
    s.gtid = Text(ev.gtid_);
    s.sql = Text(ev.sql_);
    for (size_t i = 0; i < ev.col_names_.used_num_; ++i) {
        uint32_t state = i < ev.col_states_.used_num_ ? ev.col_states_.elems_[i] : 0;
        s.columns.push_back({Text(*ev.col_names_.elems_[i]), state});
    }
    s.rows = Rows(ev.datas_);
    s.olds = Rows(ev.olds_);
    s.xid = Text(ev.xid_);
    s.original_commit_ts = ev.original_commit_ts_;
    s.immediate_commit_ts = ev.immediate_commit_ts_;
    s.original_server_version = ev.original_server_version_;
    s.immediate_server_version = ev.immediate_server_version_;
    return s;
}

}  // namespace testhost
}  // namespace tovrin
