// Units of the model server: object memory and the handle table.
#include "model.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace drm_model;

TEST(Memory, FreedRangesAreReusedAndCoalesced)
{
    Memory mem;
    uint32_t pa, pb, pc, pd;
    uint64_t a, b, c, d;
    ASSERT_TRUE(mem.alloc(4096, pa, a));
    ASSERT_TRUE(mem.alloc(8192, pb, b));
    ASSERT_TRUE(mem.alloc(4096, pc, c));
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(b, a + 4096);
    EXPECT_EQ(c, b + 8192);
    // Two neighbours freed make one range that a larger object fits in.
    mem.free(pa, a, 4096);
    mem.free(pb, b, 8192);
    ASSERT_TRUE(mem.alloc(12288, pd, d));
    EXPECT_EQ(pd, pa);
    EXPECT_EQ(d, a);
    // Sizes round up to pages.
    uint32_t pe;
    uint64_t e;
    ASSERT_TRUE(mem.alloc(1, pe, e));
    EXPECT_EQ(e % 4096, 0u);
    EXPECT_FALSE(mem.alloc(0, pe, e));
}

TEST(Memory, FreedPagesReadAsZeroWhenReused)
{
    Memory mem;
    uint32_t p, q;
    uint64_t off, off2;
    ASSERT_TRUE(mem.alloc(8192, p, off));
    char data[64];
    memset(data, 0x5a, sizeof(data));
    ASSERT_TRUE(mem.write(p, off + 4096, data, sizeof(data)));
    mem.free(p, off, 8192);
    ASSERT_TRUE(mem.alloc(8192, q, off2));
    ASSERT_EQ(off2, off);
    char back[64];
    ASSERT_TRUE(mem.read(q, off2 + 4096, back, sizeof(back)));
    for (char ch : back)
        ASSERT_EQ(ch, 0);
}

TEST(Memory, ManySmallObjectsShareOnePool)
{
    Memory mem;
    uint32_t first = 0;
    for (int i = 0; i < 20000; i++) {
        uint32_t p;
        uint64_t off;
        ASSERT_TRUE(mem.alloc(4096, p, off));
        if (i == 0)
            first = p;
        ASSERT_EQ(p, first);
    }
    EXPECT_GE(mem.pool_fd(first), 0);
}

class Handles : public ::testing::Test {
protected:
    Handles() : model(*find_machine(default_machine_name()), Faults{}, "/nonexistent")
    {
        file.dev = model.devices()[0].get();
        file.handles.push_back(nullptr);
    }
    uint32_t make()
    {
        int err = 0;
        Object *obj = model.object_create(*file.dev, 4096, err);
        EXPECT_NE(obj, nullptr);
        return model.handle_install(file, obj);
    }
    Model model;
    DrmFile file;
};

TEST_F(Handles, LowestFreeHandleFromOne)
{
    EXPECT_EQ(make(), 1u);
    EXPECT_EQ(make(), 2u);
    EXPECT_EQ(make(), 3u);
    EXPECT_TRUE(model.handle_remove(file, 2));
    EXPECT_FALSE(model.handle_remove(file, 2));
    EXPECT_FALSE(model.handle_remove(file, 0));
    EXPECT_FALSE(model.handle_remove(file, 0x10101010));
    EXPECT_EQ(make(), 2u);
    EXPECT_TRUE(model.handle_remove(file, 3));
    EXPECT_TRUE(model.handle_remove(file, 1));
    EXPECT_TRUE(model.handle_remove(file, 2));
    EXPECT_EQ(file.dev->objects, 0u);
    EXPECT_EQ(make(), 1u);
    EXPECT_EQ(make(), 2u);
}

TEST_F(Handles, ObjectLivesWhileMapped)
{
    uint32_t h = make();
    Object *obj = model.handle_lookup(file, h);
    ASSERT_NE(obj, nullptr);
    obj->map_refs++;
    EXPECT_TRUE(model.handle_remove(file, h));
    EXPECT_EQ(file.dev->objects, 1u);
    obj->map_refs--;
    model.object_unref(obj);
    EXPECT_EQ(file.dev->objects, 0u);
}
