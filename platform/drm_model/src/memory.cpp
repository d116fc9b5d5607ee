/*
 * Hands out page-aligned ranges of memfd-backed pools, so that a buffer is named by a pool id and
 * an offset and can be shared through the pool's descriptor. alloc looks for a free range that
 * fits and makes a new pool when there is none; free punches the pages out and gives the range to
 * insert_free, which merges it with its neighbours. Each pool keeps its free ranges twice, by
 * offset and by size, and both must change together. Contents are reached through the descriptor
 * with pread, pwrite and lseek, not through a mapping here.
 */
#include "model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drm_model {

namespace {
constexpr uint64_t kPage = 4096;
/* Address space of one shared pool; only touched pages cost memory. Under
 * ThreadSanitizer the application's part of the address space holds no
 * more than one such mapping, so pools are smaller there (and more of them). */
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kArenaSize = 1ull << 36;
#else
constexpr uint64_t kArenaSize = 1ull << 40;
#endif
} // namespace

Memory::~Memory()
{
    for (auto &[id, p] : pools_)
        if (p.fd >= 0)
            close(p.fd);
}

bool Memory::new_pool(uint64_t size, uint32_t &id)
{
    int fd = memfd_create("drm-model-pool", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    if (ftruncate(fd, (off_t)size) < 0) {
        close(fd);
        return false;
    }
    // The pool is entered only once its file has its full length, so a failure leaves no half-made
    // entry and id stays unset.
    id = next_pool_++;
    Pool &p = pools_[id];
    p.fd = fd;
    p.size = size;
    insert_free(p, 0, size);
    return true;
}

// The range must not overlap a free one. With [0, 4096) and [12288, 16384) free, giving back
// [4096, 12288) first grows down to offset 0, then up to size 16384, and a single entry remains.
void Memory::insert_free(Pool &p, uint64_t off, uint64_t size)
{
    /* Coalesce with the neighbours. */
    auto next = p.free_by_off.lower_bound(off);
    if (next != p.free_by_off.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == off) {
            // Several ranges can have the same size, so the entry to drop is picked by its offset
            // among the equals.
            auto range = p.free_by_size.equal_range(prev->second);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second == prev->first) {
                    p.free_by_size.erase(it);
                    break;
                }
            off = prev->first;
            size += prev->second;
            p.free_by_off.erase(prev);
        }
    }
    next = p.free_by_off.lower_bound(off);
    if (next != p.free_by_off.end() && off + size == next->first) {
        auto range = p.free_by_size.equal_range(next->second);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == next->first) {
                p.free_by_size.erase(it);
                break;
            }
        size += next->second;
        p.free_by_off.erase(next);
    }
    p.free_by_off[off] = size;
    p.free_by_size.emplace(size, off);
}

bool Memory::alloc(uint64_t size, uint32_t &pool, uint64_t &offset)
{
    // 5000 becomes 8192. Zero stays 0, and a size within a page of the 64-bit limit wraps to 0;
    // both are refused below.
    size = (size + kPage - 1) & ~(kPage - 1);
    if (size == 0)
        return false;
    for (auto &[id, p] : pools_) {
        auto it = p.free_by_size.lower_bound(size);
        if (it == p.free_by_size.end())
            continue;
        uint64_t fsize = it->first, foff = it->second;
        p.free_by_size.erase(it);
        p.free_by_off.erase(foff);
        if (fsize > size) {
            p.free_by_off[foff + size] = fsize - size;
            p.free_by_size.emplace(fsize - size, foff + size);
        }
        p.live++;
        pool = id;
        offset = foff;
        return true;
    }
    uint32_t id;
    if (!new_pool(size > kArenaSize ? size : kArenaSize, id))
        return false;
    // The new pool is one free range of at least size bytes, so this second call finds room.
    return alloc(size, pool, offset);
}

void Memory::free(uint32_t pool, uint64_t offset, uint64_t size)
{
    auto it = pools_.find(pool);
    if (it == pools_.end())
        return;
    Pool &p = it->second;
    // The caller passes the size it asked alloc for; the same rounding gives back the whole range.
    size = (size + kPage - 1) & ~(kPage - 1);
    fallocate(p.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)offset, (off_t)size);
    insert_free(p, offset, size);
    p.live--;
    /* Pools beyond the first go once empty; a client may still hold the
     * descriptor, but the pages are gone. */
    if (p.live == 0 && pool != pools_.begin()->first) {
        close(p.fd);
        pools_.erase(it);
    }
}

int Memory::pool_fd(uint32_t pool) const
{
    auto it = pools_.find(pool);
    return it == pools_.end() ? -1 : it->second.fd;
}

bool Memory::read(uint32_t pool, uint64_t offset, void *buf, size_t len) const
{
    int fd = pool_fd(pool);
    return fd >= 0 && pread(fd, buf, len, (off_t)offset) == (ssize_t)len;
}

bool Memory::write(uint32_t pool, uint64_t offset, const void *buf, size_t len)
{
    int fd = pool_fd(pool);
    return fd >= 0 && pwrite(fd, buf, len, (off_t)offset) == (ssize_t)len;
}

void Memory::discard(uint32_t pool, uint64_t offset, uint64_t size)
{
    int fd = pool_fd(pool);
    if (fd >= 0)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)offset, (off_t)size);
}

bool Memory::touched(uint32_t pool, uint64_t offset, uint64_t size) const
{
    int fd = pool_fd(pool);
    if (fd < 0 || size == 0)
        return false;
    // SEEK_DATA skips holes, so a range nobody wrote gives an offset past its end, or -1 when no
    // data follows.
    off_t data = lseek(fd, (off_t)offset, SEEK_DATA);
    return data >= 0 && (uint64_t)data < offset + size;
}

uint64_t Memory::resident() const
{
    uint64_t bytes = 0;
    for (const auto &[id, p] : pools_) {
        struct stat st;
        if (fstat(p.fd, &st) == 0)
            bytes += (uint64_t)st.st_blocks * 512;
    }
    return bytes;
}

} // namespace drm_model
