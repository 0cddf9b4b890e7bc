// The memory a slot record's pools grow from.  Internal to the event records:
// the host and the plug-ins never see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "block_util.h"

namespace tovrin {

// Text objects and pieces are small and made by the thousand per million
// events; taken one by one from the heap each costs its allocator overhead,
// and a piece of 16 bytes takes 32.  Here they are carved from chunks the
// record owns: a text and its first piece are made together, in one bulk
// chunk sized exactly for the texts a count asks for; further pieces (texts
// split across chunks, the header texts) come from a piece chunk, the first
// of which lies in the arena itself.  Nothing is freed before the record is
// destroyed, as the pools only grow.  Used by one thread at a time, like the
// record it belongs to.
class RecordArena {
public:
    RecordArena() : piece_cur_(inline_) {}
    ~RecordArena() {
        freeChunks(bulk_chunks_);
        freeChunks(piece_chunks_);
    }
    RecordArena(const RecordArena&) = delete;
    RecordArena& operator=(const RecordArena&) = delete;

    // Makes sure the next `bytes` of bulk allocations come from one chunk.
    bool reserveBulk(size_t bytes) {
        if (static_cast<size_t>(bulk_end_ - bulk_cur_) >= bytes) {
            return true;
        }
        char* mem = newChunk(bytes, bulk_chunks_);
        if (mem == nullptr) {
            return false;
        }
        bulk_cur_ = mem;
        bulk_end_ = mem + bytes;
        return true;
    }
    // Requires reserveBulk to have made room.
    void* bulk(size_t bytes) {
        void* p = bulk_cur_;
        bulk_cur_ += bytes;
        return p;
    }
    // One piece from the piece chunks; null when no memory is left.
    StrWithLen* newPiece() {
        // The room left is the newest piece chunk's, or the inline room's
        // before there is any chunk.
        StrWithLen* end = piece_chunks_ != nullptr ? piecesOf(piece_chunks_) + kChunkPieces
                                                   : inline_ + kInlinePieces;
        if (piece_cur_ == end) {
            char* mem = newChunk(kChunkPieces * sizeof(StrWithLen), piece_chunks_);
            if (mem == nullptr) {
                return nullptr;
            }
            piece_cur_ = reinterpret_cast<StrWithLen*>(mem);
        }
        return new (piece_cur_++) StrWithLen;
    }

    // For tearing a record down: overwrites every piece the piece chunks
    // hold or have room for with a mark no other piece can bear (it points at
    // an object of this arena's code that nothing hands out), so that
    // isMarkedPiece then tells them from pieces of the heap in one look.
    // Each chunk is visited once.  The pieces lose their values.
    void markPieces() {
        markRun(inline_, kInlinePieces);
        for (Chunk* k = piece_chunks_; k != nullptr; k = k->next) {
            countChunkVisit();
            markRun(piecesOf(k), kChunkPieces);
        }
    }
    static bool isMarkedPiece(const StrWithLen* piece) { return piece->str_ == &kMark; }

    // Chunks looked at by every arena of the process while being torn down,
    // so far: tests check with it that teardown stays linear in what a
    // record holds.
    static uint64_t chunkVisits();

private:
    struct alignas(16) Chunk {
        Chunk* next;
    };
    static const size_t kInlinePieces = 6;
    static const size_t kChunkPieces = 8;
    static const char kMark;

    static void countChunkVisit();
    static StrWithLen* piecesOf(Chunk* k) { return reinterpret_cast<StrWithLen*>(k + 1); }

    static char* newChunk(size_t bytes, Chunk*& list) {
        void* raw = ::operator new(sizeof(Chunk) + bytes, std::nothrow);
        if (raw == nullptr) {
            return nullptr;
        }
        Chunk* k = static_cast<Chunk*>(raw);
        k->next = list;
        list = k;
        return reinterpret_cast<char*>(k + 1);
    }
    static void freeChunks(Chunk* list) {
        while (list != nullptr) {
            countChunkVisit();
            Chunk* next = list->next;
            ::operator delete(list);
            list = next;
        }
    }
    static void markRun(StrWithLen* pieces, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            pieces[i].str_ = &kMark;
            pieces[i].len_ = 0;
        }
    }

    Chunk* bulk_chunks_ = nullptr;
    Chunk* piece_chunks_ = nullptr;
    char* bulk_cur_ = nullptr;
    char* bulk_end_ = nullptr;
    StrWithLen* piece_cur_;
    StrWithLen inline_[kInlinePieces];
};

}  // namespace tovrin
