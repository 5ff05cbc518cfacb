/*
 * Tests processor detection from two sides: against the machine running the tests, and against
 * made-up processors installed with win_cpu_force. The forced tests build a WinCpuForced with
 * processor(), install it, then call the detection functions, and the ForcedCpu fixture removes it
 * again because the setting outlives a single call. Two tables drive the parameterised tests, one
 * for feature flags and one for class codes. The clock tests at the end use the real processor and
 * switch the performance counter off and on again.
 */
#include "decoder_framework/cpu_detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/win_cpu.h"
#include "platform/win_time.h"

namespace {

// Bit positions in EDX of CPUID leaf 1. They belong in the edx argument of processor(), while the
// SSE3 bit goes in ecx.
const uint32_t kMmx = 1u << 23;
const uint32_t kSse = 1u << 25;
const uint32_t kSse2 = 1u << 26;
const uint32_t kSse3 = 1u << 0; // in ECX

// Bit n of the mask stands for the instruction with enum value n, so those values must stay below
// 32 for the shift. An empty list gives 0, no faults.
uint32_t faults(std::initializer_list<WinCpuInstruction> list)
{
    uint32_t mask = 0;
    for (WinCpuInstruction i : list) mask |= 1u << i;
    return mask;
}

// The defaults describe a working processor: nothing faults, leaf 1 can be read and CPUID exists.
// A case passes the trailing arguments only to take one of these away.
WinCpuForced processor(const char* vendor, uint32_t family, uint32_t model, uint32_t edx,
                       uint32_t ecx = 0, uint32_t faulting = 0, uint32_t max_leaf = 1,
                       int id_flag = 1)
{
    WinCpuForced f{};
    f.id_flag_toggles = id_flag;
    // A CPUID vendor name is 12 bytes with no terminator. A longer name is cut there, and a
    // shorter one keeps the zeros from f{}.
    std::memcpy(f.vendor, vendor, std::min<size_t>(std::strlen(vendor), 12));
    f.max_leaf = max_leaf;
    f.family = family;
    f.model = model;
    f.leaf1_edx = edx;
    f.leaf1_ecx = ecx;
    f.faulting_instructions = faulting;
    return f;
}

class ForcedCpu : public ::testing::Test {
protected:
    // A null pointer goes back to the real processor, so a forced one cannot reach the next test
    // even when an assertion ends this one early.
    void TearDown() override { win_cpu_force(nullptr); }
};

TEST(CpuReal, ProbeReportsWhatThisProcessorHas)
{
    win_cpu_force(nullptr);
    uint8_t flags = 0;
    ASSERT_EQ(cpu_probe_features(&flags), 0);
    __builtin_cpu_init();
    const bool expected[4] = {
        __builtin_cpu_supports("mmx") != 0, __builtin_cpu_supports("sse") != 0,
        __builtin_cpu_supports("sse2") != 0, __builtin_cpu_supports("sse3") != 0};
    // The flag order is bit 0 MMX, bit 1 SSE, bit 2 SSE2 and bit 3 SSE3, the same order as the
    // array.
    for (int i = 0; i < 4; ++i) EXPECT_EQ((flags >> i) & 1, expected[i] ? 1 : 0) << "bit " << i;
    // Every x86-64 processor has MMX, SSE and SSE2.
    EXPECT_EQ(flags & 0x07, 0x07);
    // Starting from -1 makes an output that was never written differ from both valid answers, 0
    // and 1.
    int32_t mmx = -1, sse = -1, sse2 = -1;
    ASSERT_EQ(cpu_get_features(&mmx, &sse, &sse2), 0);
    EXPECT_EQ(mmx, 1);
    EXPECT_EQ(sse, 1);
    EXPECT_EQ(sse2, 1);
    EXPECT_EQ(cpu_sse2_runs(), 1);
    const uint64_t t0 = cpu_read_tsc();
    EXPECT_GT(cpu_read_tsc(), t0);
}

TEST(CpuReal, ProbeKeepsTheHighNibble)
{
    win_cpu_force(nullptr);
    uint8_t flags = 0xF0;
    cpu_probe_features(&flags);
    EXPECT_EQ(flags & 0xF0, 0xF0);
    EXPECT_EQ(flags & 0x07, 0x07);
    EXPECT_EQ(cpu_probe_features(nullptr), -1);
    int32_t a = 0, b = 0;
    // One null output is enough for a refusal, even though the other two are valid.
    EXPECT_EQ(cpu_get_features(&a, &b, nullptr), -1);
}

// expected holds just the low four flag bits; the test adds the high nibble itself.
struct FeatureCase {
    const char* name;
    WinCpuForced cpu;
    uint8_t expected;
};

class FeatureProbe : public ForcedCpu, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureProbe, ConfirmsEachSetByRunningIt)
{
    const FeatureCase& c = GetParam();
    // The parameter object outlives the test body, so the pointer stays valid until TearDown
    // removes it.
    win_cpu_force(&c.cpu);
    uint8_t flags = 0xA5; // the low bits are rewritten, the high ones kept
    ASSERT_EQ(cpu_probe_features(&flags), 0);
    // With expected 0x03 the result must be 0xA3: bit 2 of the starting 0xA5 is cleared, bit 1 is
    // set and the high nibble is untouched.
    EXPECT_EQ(flags, 0xA0 | c.expected);
    int32_t mmx = -1, sse = -1, sse2 = -1;
    cpu_get_features(&mmx, &sse, &sse2);
    EXPECT_EQ(mmx, (c.expected & 1) ? 1 : 0);
    EXPECT_EQ(sse, (c.expected & 2) ? 1 : 0);
    EXPECT_EQ(sse2, (c.expected & 4) ? 1 : 0);
}

const uint32_t kAll = kMmx | kSse | kSse2;

// Each set needs its CPUID bit, an instruction that runs, and the set below it. A faulting PADDQ
// gives 0x03, dropping SSE3 although HADDPD would run, and a missing MMX bit gives 0x00 although
// SSE and SSE2 are reported.
INSTANTIATE_TEST_SUITE_P(
    Table, FeatureProbe,
    ::testing::Values(
        FeatureCase{"all_four", processor("GenuineIntel", 6, 5, kAll, kSse3), 0x0F},
        FeatureCase{"no_sse3", processor("AuthenticAMD", 6, 5, kAll), 0x07},
        FeatureCase{
            "os_without_sse2",
            processor("GenuineIntel", 6, 5, kAll, kSse3, faults({WIN_CPU_PADDQ, WIN_CPU_HADDPD})),
            0x03},
        FeatureCase{"os_without_any_sse",
                    processor("GenuineIntel", 6, 5, kAll, kSse3,
                              faults({WIN_CPU_ORPS, WIN_CPU_PADDQ, WIN_CPU_HADDPD})),
                    0x01},
        FeatureCase{"only_paddq_faults",
                    processor("GenuineIntel", 6, 5, kAll, kSse3, faults({WIN_CPU_PADDQ})), 0x03},
        FeatureCase{"emms_faults",
                    processor("GenuineIntel", 6, 5, kAll, kSse3, faults({WIN_CPU_EMMS})), 0x00},
        FeatureCase{"sse_without_mmx_bit", processor("GenuineIntel", 6, 5, kSse | kSse2, kSse3),
                    0x00},
        FeatureCase{"sse3_without_sse2_bit", processor("GenuineIntel", 6, 5, kMmx | kSse, kSse3),
                    0x03},
        FeatureCase{"mmx_only", processor("GenuineIntel", 5, 4, kMmx), 0x01},
        FeatureCase{"highest_leaf_0", processor("GenuineIntel", 6, 5, kAll, kSse3, 0, 0), 0x00},
        FeatureCase{"no_cpuid", processor("GenuineIntel", 6, 5, kAll, kSse3, 0, 1, 0), 0x00}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

// The two expected codes differ in one row, intel_sse2, where 11 becomes 12.
struct ClassCase {
    const char* name;
    WinCpuForced cpu;
    CpuClass by_vendor;
    CpuClass with_upgrade;
};

class ClassCode : public ForcedCpu, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassCode, FromVendorFamilyAndModel)
{
    const ClassCase& c = GetParam();
    win_cpu_force(&c.cpu);
    EXPECT_EQ(cpu_class_by_vendor(), c.by_vendor);
    EXPECT_EQ(cpu_class(), c.with_upgrade);
}

// For Intel the SSE bit outweighs the model: family 5 model 2 gives 0 without it and 11 with it.
// The step to 12 also needs XORPD to run, and AMD never gets it here. The vendor must match in all
// 12 characters, so GenuineIntex gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassCode,
    ::testing::Values(
        ClassCase{"intel_52", processor("GenuineIntel", 5, 2, kMmx), 0, 0},
        ClassCase{"intel_54", processor("GenuineIntel", 5, 4, kMmx), 1, 1},
        ClassCase{"intel_55", processor("GenuineIntel", 5, 5, kMmx), 0, 0},
        ClassCase{"intel_61", processor("GenuineIntel", 6, 1, kMmx), 2, 2},
        ClassCase{"intel_62", processor("GenuineIntel", 6, 2, kMmx), 0, 0},
        ClassCase{"intel_63", processor("GenuineIntel", 6, 3, kMmx), 3, 3},
        ClassCase{"intel_65_no_sse", processor("GenuineIntel", 6, 5, kMmx), 3, 3},
        ClassCase{"intel_sse", processor("GenuineIntel", 6, 7, kMmx | kSse), 11, 11},
        ClassCase{"intel_sse_low_model", processor("GenuineIntel", 5, 2, kMmx | kSse), 11, 11},
        ClassCase{"intel_sse2", processor("GenuineIntel", 15, 2, kAll), 11, 12},
        ClassCase{"intel_sse2_faulting",
                  processor("GenuineIntel", 15, 2, kAll, 0, faults({WIN_CPU_XORPD})), 11, 11},
        ClassCase{"amd_55", processor("AuthenticAMD", 5, 5, kMmx), 0, 0},
        ClassCase{"amd_56", processor("AuthenticAMD", 5, 6, kMmx), 7, 7},
        ClassCase{"amd_57", processor("AuthenticAMD", 5, 7, kMmx), 7, 7},
        ClassCase{"amd_58", processor("AuthenticAMD", 5, 8, kMmx), 6, 6},
        ClassCase{"amd_f2_sse2_no_upgrade", processor("AuthenticAMD", 15, 2, kAll), 6, 6},
        ClassCase{"cyrix_60", processor("CyrixInstead", 6, 0, kMmx), 5, 5},
        ClassCase{"cyrix_61", processor("CyrixInstead", 6, 1, kMmx), 0, 0},
        ClassCase{"vendor_prefix_only", processor("GenuineIntex", 6, 5, kAll), 0, 0},
        ClassCase{"unknown_vendor", processor("SomeoneElse!", 6, 5, kAll), 0, 0},
        ClassCase{"highest_leaf_0", processor("GenuineIntel", 6, 5, kAll, 0, 0, 0), 0, 0},
        ClassCase{"no_cpuid", processor("AuthenticAMD", 6, 5, kAll, 0, 0, 1, 0), 0, 0}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

TEST_F(ForcedCpu, IntelSse2NeedsTheVendorAndTheBit)
{
    WinCpuForced intel = processor("GenuineIntel", 15, 2, kAll);
    win_cpu_force(&intel);
    EXPECT_EQ(cpu_is_intel_sse2(), 1);
    WinCpuForced amd = processor("AuthenticAMD", 15, 2, kAll);
    win_cpu_force(&amd);
    EXPECT_EQ(cpu_is_intel_sse2(), 0);
    WinCpuForced no_bit = processor("GenuineIntel", 6, 7, kMmx | kSse);
    win_cpu_force(&no_bit);
    EXPECT_EQ(cpu_is_intel_sse2(), 0);
}

TEST_F(ForcedCpu, AFaultInsideTheGuardLeavesTheProcessRunning)
{
    WinCpuForced cpu =
        processor("GenuineIntel", 15, 2, kAll, 0, faults({WIN_CPU_XORPD, WIN_CPU_EMMS}));
    win_cpu_force(&cpu);
    // Repeating the faults shows that the guard still works after catching one, and ORPS, which is
    // not in the mask, shows that a caught fault does not spoil the next instruction.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(win_cpu_try_instruction(WIN_CPU_XORPD), 0);
        EXPECT_EQ(win_cpu_try_instruction(WIN_CPU_EMMS), 0);
        EXPECT_EQ(win_cpu_try_instruction(WIN_CPU_ORPS), 1);
    }
    // The SSE2 bit is set in kAll, so this 0 comes from the faulting instruction and not from
    // CPUID.
    EXPECT_EQ(cpu_sse2_runs(), 0);
}

TEST(CpuClock, SnapsEstimatesToTheUsualGrid)
{
    // The grid mixes multiples of 50 (560 goes to 550, 2999 to 3000) with thirds of a hundred
    // (533, 733). Rounding of the thirds is not uniform: 666 becomes 667, but 866 and 1666 stay.
    // Zero must stay zero, since it reports an unmeasurable clock.
    const struct {
        uint32_t estimate, snapped;
    } cases[] = {{500, 500},   {560, 550}, {533, 533},   {666, 667}, {733, 733},
                 {1666, 1666}, {0, 0},     {1000, 1000}, {866, 866}, {2999, 3000}};
    for (const auto& c : cases) EXPECT_EQ(cpu_snap_clock_mhz(c.estimate), c.snapped) << c.estimate;
}

} // namespace

namespace {

TEST(CpuClock, EstimatesThisProcessor)
{
    const uint32_t mhz = cpu_clock_mhz();
    EXPECT_GE(mhz, 200u);
    EXPECT_LE(mhz, 10000u);
    // The returned speed is expected to be on the grid already, so snapping it a second time must
    // not move it.
    EXPECT_EQ(cpu_snap_clock_mhz(mhz), mhz);
}

TEST(CpuClock, IsZeroWithoutAPerformanceCounter)
{
    win_time_set_counter_mode(WIN_COUNTER_ABSENT);
    // EXPECT rather than ASSERT, so that the counter is switched back on even when this check
    // fails.
    EXPECT_EQ(cpu_clock_mhz(), 0u);
    win_time_set_counter_mode(WIN_COUNTER_PRESENT);
}

} // namespace
