// Tests of libvaro's static parts: the request numbers it sends, the
// engine table and the device-id table, and the signal interruption loop.
#include <gtest/gtest.h>

#include "varo.h"

#include <drm_abi/i915.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>

TEST(LibraryAbi, RequestNumbersAreTheKernels)
{
    EXPECT_EQ((unsigned long)DRM_IOCTL_VERSION, 0xc0406400ul);
    EXPECT_EQ((unsigned long)DRM_IOCTL_GEM_CLOSE, 0x40086409ul);
    EXPECT_EQ((unsigned long)DRM_IOCTL_GEM_OPEN, 0xc010640bul);
    EXPECT_EQ((unsigned long)DRM_IOCTL_I915_GEM_CREATE, 0xc010645bul);
    EXPECT_EQ((unsigned long)DRM_IOCTL_I915_GEM_PWRITE, 0x4020645dul);
    EXPECT_EQ((unsigned long)DRM_IOCTL_I915_GETPARAM, 0xc0106446ul);
    EXPECT_EQ(sizeof(struct drm_gem_close), 8u);
}

TEST(LibraryEngines, TableIsStaticAndEndsWithANullName)
{
    std::set<std::string> names;
    int n = 0;
    for_each_engine(e) {
        EXPECT_TRUE(names.insert(e->name).second) << "duplicate engine name " << e->name;
        n++;
    }
    EXPECT_EQ(n, 7);
    EXPECT_STREQ(mirel_execution_engines[0].name, "default");
    EXPECT_EQ(mirel_execution_engines[0].exec_id, 0u);
    EXPECT_EQ(mirel_execution_engines[n].name, nullptr);
    for_each_engine(e) {
        EXPECT_EQ((e->exec_id | e->flags) & ~0x6007u, 0u) << e->name; // ring field and second-engine field
    }
}

TEST(LibraryChipset, GenerationsAndFlags)
{
    struct Case {
        uint32_t devid;
        int gen;
    } cases[] = {{0x1912, 9}, {0x0162, 7}, {0x0412, 7}, {0x1616, 8}, {0x0126, 6},
                 {0x0046, 5}, {0x2a42, 4}, {0x2772, 3}, {0x3577, 2}, {0xffff, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(mirel_gen(c.devid), c.gen) << std::hex << c.devid;
    EXPECT_EQ(mirel_get_device_info(0x2772)->gen, 4u); // bit (g - 1) for generation g
    EXPECT_TRUE(IS_GEN3(0x2772));
    EXPECT_FALSE(IS_GEN3(0x1912));
    EXPECT_TRUE(IS_DUNMORE(0x0162));
    EXPECT_TRUE(HAS_BLT_RING(0x0126));
    EXPECT_FALSE(HAS_BLT_RING(0x2a42));
    EXPECT_EQ(mirel_gen(PCI_CHIP_VELD_G), 9);
    EXPECT_EQ(mirel_get_device_info(0x1234)->gen, 0u);
}

TEST(LibraryUtils, StatisticsAndMeans)
{
    struct varo_stats stats;
    varo_stats_init_with_size(&stats, 2); // grows past its first size
    for (uint64_t v : {5, 1, 4, 2, 3, 100, 6, 7, 8})
        varo_stats_push(&stats, v);
    EXPECT_DOUBLE_EQ(varo_stats_get_min(&stats), 1);
    EXPECT_DOUBLE_EQ(varo_stats_get_max(&stats), 100);
    EXPECT_DOUBLE_EQ(varo_stats_get_median(&stats), 5);
    // Q1 = 3, median = 5, Q3 = 7: the outlier does not move the trimean.
    EXPECT_DOUBLE_EQ(varo_stats_get_trimean(&stats), 5);
    varo_stats_push_float(&stats, 0.5);
    EXPECT_DOUBLE_EQ(varo_stats_get_min(&stats), 0.5);
    varo_stats_fini(&stats);

    struct varo_mean m;
    varo_mean_init(&m);
    for (double v : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0})
        varo_mean_add(&m, v);
    EXPECT_DOUBLE_EQ(m.mean, 5.0);
    EXPECT_DOUBLE_EQ(m.max, 9.0);
    EXPECT_DOUBLE_EQ(varo_mean_get_variance(&m), 4.0);
}

TEST(LibraryUtils, RandomSequenceAndPermutation)
{
    uint32_t previous = hars_petruska_f54_1_random_seed(1);
    uint32_t expect = 1;
    for (int i = 0; i < 4; i++) {
        expect = (expect ^ ((expect << 5) | (expect >> 27)) ^ ((expect << 24) | (expect >> 8))) + 0x37798849;
        EXPECT_EQ(hars_petruska_f54_1_random_unsafe(), expect);
    }
    EXPECT_EQ(hars_petruska_f54_1_random_seed(previous), expect);

    int a[100];
    for (int i = 0; i < 100; i++)
        a[i] = i;
    varo_permute_array(a, 100, varo_exchange_int);
    std::set<int> seen(a, a + 100);
    EXPECT_EQ(seen.size(), 100u);
    int moved = 0;
    for (int i = 0; i < 100; i++)
        moved += a[i] != i;
    EXPECT_GT(moved, 50);
}

// The interruption loop over a stand-in ioctl entry that naps 50 ms a call
// until signals have woken it `want` times: with interruption the loop must
// go on while signals reach its calls (a timer that fires before a call
// starts counts too: the nap is then whole), wake it that often, then end
// and give the entry back; without it the body runs once, never signalled.
namespace {

int standin_want, standin_signalled;

int standin_ioctl(int, unsigned long, void *)
{
    if (standin_signalled < standin_want) {
        struct timespec t = {0, 50 * 1000 * 1000};
        if (nanosleep(&t, &t) == -1 && errno == EINTR)
            standin_signalled++;
    }
    return 0;
}

} // namespace

TEST(LibrarySignals, InterruptionLoop)
{
    static const struct {
        bool interrupt;
        int want;
        int min_passes, max_passes;
    } cases[] = {
        {false, 0, 1, 1},
        {true, 3, 4, VARO_SIGITER_PASSES},
        {true, 3, 4, VARO_SIGITER_PASSES}, /* a second loop starts afresh */
        {true, 0, 1, VARO_SIGITER_PASSES},
    };
    int (*saved)(int, unsigned long, void *) = varo_ioctl;
    for (const auto &c : cases) {
        varo_ioctl = standin_ioctl;
        standin_signalled = 0;
        standin_want = c.want;
        struct varo_sigiter iter;
        memset(&iter, 0, sizeof(iter));
        int passes = 0;
        while (__varo_sigiter_continue(&iter, c.interrupt)) {
            EXPECT_EQ(varo_ioctl(-1, 0, nullptr), 0);
            EXPECT_EQ(varo_ioctl == standin_ioctl, !c.interrupt);
            passes++;
            if (passes > VARO_SIGITER_PASSES)
                break;
        }
        EXPECT_GE(passes, c.min_passes) << "interrupt " << c.interrupt << ", want " << c.want;
        EXPECT_LE(passes, c.max_passes) << "interrupt " << c.interrupt << ", want " << c.want;
        EXPECT_EQ(standin_signalled, c.want);
        EXPECT_EQ(iter.pass, 0u);
        EXPECT_TRUE(varo_ioctl == standin_ioctl) << "the loop did not give the ioctl entry back";
    }
    varo_ioctl = saved;
}
