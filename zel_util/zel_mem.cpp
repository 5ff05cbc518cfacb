/*
 * Allocates with malloc, oversizing each block so that an aligned address can be picked with one
 * word in front of it that holds the block's real address. zel_free and zel_realloc read that word
 * back, so they accept only pointers handed out here. zel_malloc, zel_calloc and zel_strdup all
 * end in zel_memalign, and a countdown shared by allocating and resizing lets a test make one call
 * fail.
 */
#include "zel_util/zel_mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The word before every returned address holds the underlying block's address.
const uint64_t word = sizeof(void*);

std::atomic<uint32_t> fail_countdown{0};

// Takes one step off the countdown and tells whether this call took the last one. With 3 armed,
// two calls get false, the third gets true, and later ones get false because the count rests at 0.
bool allocation_fails()
{
    uint32_t n = fail_countdown.load();
    while (n > 0) {
        // A failed exchange reloads n, so a thread that loses the race tries again with the
        // current count, and just one caller can take the step from 1 to 0.
        if (fail_countdown.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

void* stored_block(void* p)
{
    void* block;
    std::memcpy(&block, static_cast<uint8_t*>(p) - word, sizeof block);
    return block;
}

void store_block(void* p, void* block)
{
    std::memcpy(static_cast<uint8_t*>(p) - word, &block, sizeof block);
}

} // namespace

void* zel_memalign(uint32_t align, uint32_t size)
{
    if (align == 0 || (align & (align - 1)) != 0) return nullptr;
    if (allocation_fails()) return nullptr;
    // The sum is 64-bit, so a size near UINT32_MAX does not wrap into a small block.
    const uint64_t total = uint64_t(size) + align - 1 + word;
    void* block = std::malloc(total);
    if (!block) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(block) + word;
    // Rounds up to the next multiple of align. With align 64 and a block at 0x1010, first is
    // 0x1018 and aligned is 0x1040, 48 bytes in; the 71 extra bytes cover that shift.
    const uintptr_t aligned = (first + align - 1) & ~uintptr_t(align - 1);
    void* p = reinterpret_cast<void*>(aligned);
    store_block(p, block);
    return p;
}

void* zel_malloc(uint32_t size)
{
    // Alignment 1 puts the result exactly one word into its block, which is the layout zel_realloc
    // checks for.
    return zel_memalign(1, size);
}

char* zel_strdup(const char* s)
{
    if (!s) return nullptr;
    const size_t n = std::strlen(s) + 1;
    if (n > UINT32_MAX) return nullptr;
    char* d = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n)));
    if (d) std::memcpy(d, s, n);
    return d;
}

void* zel_calloc(uint32_t count, uint32_t size)
{
    // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the check below.
    const uint64_t total = uint64_t(count) * size;
    if (total > UINT32_MAX) return nullptr;
    void* p = zel_malloc(static_cast<uint32_t>(total));
    if (p) std::memset(p, 0, total);
    return p;
}

void* zel_realloc(void* p, uint32_t size)
{
    if (!p) return zel_malloc(size);
    if (size == 0) {
        zel_free(p);
        return nullptr;
    }
    void* block = stored_block(p);
    // An aligned block does not start one word into its underlying block: moving it
    // would lose the alignment, so it cannot be resized.
    if (static_cast<uint8_t*>(block) + word != p) return nullptr;
    if (allocation_fails()) return nullptr;
    void* moved = std::realloc(block, uint64_t(size) + word);
    if (!moved) return nullptr;
    void* q = static_cast<uint8_t*>(moved) + word;
    // The word carried over by realloc still names the old block, so it is rewritten in case the
    // block moved.
    store_block(q, moved);
    return q;
}

void zel_free(void* p)
{
    if (p) std::free(stored_block(p));
}

void* zel_memcpy(void* dst, const void* src, uint32_t n)
{
    if (n) std::memcpy(dst, src, n);
    return dst;
}

void* zel_memset(void* dst, uint8_t value, uint32_t n)
{
    if (n) std::memset(dst, value, n);
    return dst;
}

uint32_t zel_mem_get_version(void)
{
    return ZEL_MEM_VERSION;
}

void zel_mem_fail_call(ZelMemCall call, uint32_t nth, std::nullptr_t result)
{
    if (call == ZEL_MEM_CALL_ALLOCATE) fail_countdown.store(nth);
}
