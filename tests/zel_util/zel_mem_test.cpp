#include "zel_util/zel_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(Memory, ZeroSizedBlockIsValidAndFreeable)
{
    void* p = zel_malloc(0);
    ASSERT_NE(p, nullptr);
    zel_free(p);
    zel_free(nullptr);
}

TEST(Memory, AlignedBlocksAreAlignedAndLeadBackToTheirUnderlyingBlock)
{
    for (uint32_t align : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 4096u}) {
        for (uint32_t size : {0u, 1u, 31u, 1000u}) {
            auto* p = static_cast<uint8_t*>(zel_memalign(align, size));
            ASSERT_NE(p, nullptr) << align << " " << size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
            uint8_t* block;
            std::memcpy(&block, p - sizeof(void*), sizeof block);
            // The stored word points at most align - 1 bytes before the word itself.
            EXPECT_LE(block + sizeof(void*), p);
            EXPECT_LT(p - (block + sizeof(void*)), static_cast<ptrdiff_t>(align));
            std::memset(p, 0xAB, size); // the whole size is usable (checked by the sanitizer)
            zel_free(p);
        }
    }
}

TEST(Memory, BadAlignmentsAndOverflowingSizesAreRefused)
{
    for (uint32_t align : {0u, 3u, 12u, 0x80000001u})
        EXPECT_EQ(zel_memalign(align, 16), nullptr) << align;
    EXPECT_EQ(zel_calloc(0x10000, 0x10000), nullptr);
    EXPECT_EQ(zel_calloc(0xFFFFFFFFu, 2), nullptr);
}

TEST(Memory, CallocZeroFills)
{
    auto* p = static_cast<uint8_t*>(zel_calloc(33, 3));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 99; i++) EXPECT_EQ(p[i], 0) << i;
    zel_free(p);
}

TEST(Memory, ReallocKeepsContentsAndHandlesNullAndZero)
{
    auto* p = static_cast<uint8_t*>(zel_realloc(nullptr, 10));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++) p[i] = static_cast<uint8_t>(i);
    p = static_cast<uint8_t*>(zel_realloc(p, 100000));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++) EXPECT_EQ(p[i], i);
    EXPECT_EQ(zel_realloc(p, 0), nullptr); // freed: the sanitizer build sees no leak
}

TEST(Memory, AlignedBlockThatCannotBeResizedIsLeftIntact)
{
    // A 4096-aligned block rarely starts one word into its underlying block; if it does,
    // resizing is allowed and must keep the bytes.
    auto* p = static_cast<uint8_t*>(zel_memalign(4096, 64));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 64);
    auto* q = static_cast<uint8_t*>(zel_realloc(p, 128));
    if (!q) {
        EXPECT_EQ(p[63], 0x5A);
        zel_free(p);
    } else {
        EXPECT_EQ(q[63], 0x5A);
        zel_free(q);
    }
}

TEST(Memory, CopyAndFillMatchTheLibraryForEveryTailLength)
{
    std::vector<uint8_t> src(64), a(64), b(64);
    for (int i = 0; i < 64; i++) src[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint32_t offset : {0u, 1u, 3u}) {
        for (uint32_t n = 0; n <= 13; n++) {
            std::fill(a.begin(), a.end(), 0);
            std::fill(b.begin(), b.end(), 0);
            EXPECT_EQ(zel_memcpy(a.data() + offset, src.data() + 1, n), a.data() + offset);
            std::memcpy(b.data() + offset, src.data() + 1, n);
            EXPECT_EQ(a, b) << offset << " " << n;
            EXPECT_EQ(zel_memset(a.data() + offset, 0xC3, n), a.data() + offset);
            std::memset(b.data() + offset, 0xC3, n);
            EXPECT_EQ(a, b) << offset << " " << n;
        }
    }
}

TEST(Memory, Version)
{
    EXPECT_EQ(zel_mem_get_version(), 0x02020103u);
}

TEST(Memory, FailureHookFailsExactlyTheChosenAllocation)
{
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 2, nullptr);
    void* a = zel_malloc(8);
    void* b = zel_calloc(2, 8);
    void* c = zel_memalign(32, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(zel_realloc(a, 1000), nullptr);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    zel_free(a);
    zel_free(c);
}

} // namespace

TEST(Memory, TextCopiesAreOwnBlocksAndNullStaysNull)
{
    EXPECT_EQ(zel_strdup(nullptr), nullptr);
    const char* texts[] = {"", "media=audio,type=pcm,sr=44100,nc=2"};
    for (const char* t : texts) {
        char* c = zel_strdup(t);
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c, t);
        EXPECT_STREQ(c, t);
        zel_free(c);
    }
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(zel_strdup("x"), nullptr);
}
