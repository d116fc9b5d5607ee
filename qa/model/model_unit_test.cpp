// Units of the model: object memory, the handle table, DRM event reads.
#include "channel.h"
#include "events.h"
#include "model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

// DRM events as read() returns them from a DRM file's socket.
namespace {

struct Ev {
    uint32_t type, length;
};

void send_event(int sock, uint32_t type, uint32_t length)
{
    std::vector<char> e(length, 'x');
    Ev h{type, length};
    memcpy(e.data(), &h, sizeof(h));
    ASSERT_EQ(send(sock, e.data(), e.size(), 0), (ssize_t)e.size());
}

ssize_t read_ev(int sock, char *buf, size_t count, bool fault = false)
{
    return read_events(
        sock, buf, count,
        [fault](void *d, const void *s, size_t n) {
            if (fault)
                return false;
            memcpy(d, s, n);
            return true;
        },
        [] {}, [] {});
}

} // namespace

TEST(Events, ReadReturnsWholeEventsAsManyAsFit)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    char buf[256];
    // Nothing queued, non-blocking: EAGAIN.
    errno = 0;
    EXPECT_EQ(read_ev(sv[1], buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    send_event(sv[0], 1, 16);
    send_event(sv[0], 2, 32);
    send_event(sv[0], 3, 24);
    // The first event does not fit: 0, and it stays queued.
    EXPECT_EQ(read_ev(sv[1], buf, 15), 0);
    // A copy that faults: EFAULT, and the event stays queued.
    errno = 0;
    EXPECT_EQ(read_ev(sv[1], buf, sizeof(buf), true), -1);
    EXPECT_EQ(errno, EFAULT);
    // Room for the first and not the second: only the first.
    EXPECT_EQ(read_ev(sv[1], buf, 40), 16);
    Ev h;
    memcpy(&h, buf, sizeof(h));
    EXPECT_EQ(h.type, 1u);
    // Room for all that is left: both, in order, back to back.
    EXPECT_EQ(read_ev(sv[1], buf, sizeof(buf)), 56);
    memcpy(&h, buf, sizeof(h));
    EXPECT_EQ(h.type, 2u);
    memcpy(&h, buf + 32, sizeof(h));
    EXPECT_EQ(h.type, 3u);
    EXPECT_EQ(h.length, 24u);
    errno = 0;
    EXPECT_EQ(read_ev(sv[1], buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(sv[0]);
    close(sv[1]);
}

// The event space of a DRM file: 4096 bytes, reserved by the request that
// will send an event and free again once the program has read it.
TEST(Events, EventSpaceIsReservedAndGivenBackOnRead)
{
    Faults faults{};
    Model m(*find_machine(default_machine_name()), faults, "/nonexistent");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    DrmFile f;
    f.fd = sv[0];
    for (int i = 0; i < 4096 / 32; i++)
        ASSERT_EQ(m.event_reserve(f, 32), 0);
    EXPECT_EQ(m.event_reserve(f, 32), ENOMEM);
    m.event_cancel(f, 32);
    ASSERT_EQ(m.event_reserve(f, 32), 0);
    char ev[32] = {};
    Ev h{1, 32};
    memcpy(ev, &h, sizeof(h));
    m.event_send(f, ev, sizeof(ev));
    m.event_send(f, ev, sizeof(ev));
    EXPECT_EQ(m.event_reserve(f, 32), ENOMEM);
    char buf[64];
    ASSERT_EQ(read_ev(sv[1], buf, sizeof(buf)), 64);
    m.events_read(f, 64);
    EXPECT_EQ(m.event_reserve(f, 64), 0);
    EXPECT_EQ(m.event_reserve(f, 1), ENOMEM);
    close(sv[0]);
    close(sv[1]);
}

TEST(Devices, MinorsAndLimit)
{
    /* Render minors only for drivers with render nodes, each kind from the
     * lowest free. */
    const MachineDesc &multi = *find_machine("mirel-multi");
    ASSERT_GT(multi.devices.size(), 4u);
    Model model(multi, Faults{}, "/nonexistent");
    const uint32_t primary[] = {0, 1, 2, 3, 4}, render[] = {128, 129, 0, 130, 131};
    ASSERT_EQ(model.devices().size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(model.devices()[i]->minor_primary, primary[i]);
        EXPECT_EQ(model.devices()[i]->minor_render, render[i]);
    }
    /* A machine beyond what the interposer can be told of is refused. */
    MachineDesc big = multi;
    while (big.devices.size() <= (size_t)wire::kMaxDevices)
        big.devices.push_back(multi.devices[1]);
    Model too_many(big, Faults{}, "/nonexistent");
    std::string error;
    EXPECT_FALSE(too_many.start(error));
    EXPECT_NE(error.find("more than"), std::string::npos) << error;
}

// A wait spins only where the other side can run at the same time: more
// than one CPU, and no more runnable threads on the machine than CPUs.
TEST(Spin, OnlyWhereTheOtherSideCanRun)
{
    struct {
        unsigned cpus, runnable;
        bool spin;
    } cases[] = {
        {1, 0, false}, {1, 1, false}, {2, 0, true},  {2, 2, true},   {2, 3, false},
        {4, 1, true},  {4, 4, true},  {4, 5, false}, {16, 40, false}, {16, 9, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wire::spin_helps(c.cpus, c.runnable), c.spin) << c.cpus << " CPUs, " << c.runnable << " runnable";
}
