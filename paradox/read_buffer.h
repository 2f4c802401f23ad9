/*
 * paradox/read_buffer.h - the buffer that a pass over a file in file order
 * reads into (the verifier's pass over a .DB, the walk of a .MB).
 *
 * Each read is the system's copy of the file's cached pages into these
 * bytes.  Where the cache holds a file in large folios (one written in
 * long runs, as a .MB mostly is) that copy is one long string move, whose
 * speed depends on where its destination starts: into bytes 16 past a
 * page, where malloc puts a block of 128 KiB or more (its header before
 * it), a pass over the verify benchmark's .MB took a quarter longer than
 * into bytes on a page (47 against 37 ms, median of 25).  So the bytes
 * start on a page.
 */
#ifndef PDXKEEP_PARADOX_READ_BUFFER_H
#define PDXKEEP_PARADOX_READ_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace paradox {

class ReadBuffer {
public:
    /* n bytes that start on a page, valid until the next call; what they
     * held before is not kept when they grow. */
    std::span<uint8_t> take(size_t n)
    {
        if (n > capacity_) {
            bytes_.reset();
            bytes_.reset(static_cast<uint8_t *>(::operator new[](n, std::align_val_t(page))));
            capacity_ = n;
        }
        return {bytes_.get(), n};
    }

private:
    static constexpr size_t page = 4096;
    struct Free {
        void operator()(uint8_t *p) const { ::operator delete[](p, std::align_val_t(page)); }
    };
    std::unique_ptr<uint8_t[], Free> bytes_;
    size_t capacity_ = 0;
};

} // namespace paradox

#endif
