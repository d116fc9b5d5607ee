// Statistics, running means, the pseudo-random generator, shuffling and
// the progress indicator.
#include "varo_aux.h"
#include "varo_core.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Collects samples for order statistics, keeps running means without storing samples, and supplies
// a seedable generator, a shuffle and a progress display. Pushing marks a varo_stats as unsorted,
// and the next quantile sorts its array in place, so insertion order is lost. The generator's
// single state is shared by direct callers and varo_permute_array.
uint32_t random_state = 0x12345678;

// n must lie in 1 to 31, as 0 would shift by the full 32 bits, which is undefined.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void stats_add(struct varo_stats *stats, double value)
{
    if (stats->n_values == stats->capacity) {
        unsigned capacity = stats->capacity ? stats->capacity * 2 : 64;
        double *values = (double *)realloc(stats->values, sizeof(double) * capacity);
        varo_assert(values);
        stats->values = values;
        stats->capacity = capacity;
    }
    stats->values[stats->n_values++] = value;
    stats->sorted = false;
}

void stats_sort(struct varo_stats *stats)
{
    if (!stats->sorted) {
        std::sort(stats->values, stats->values + stats->n_values);
        stats->sorted = true;
    }
}

// Interpolates between the two nearest ranks. For 10, 20, 30, 80 and q 0.25, pos is 0.75, giving
// 10 + 10 * 0.75 = 17.5. At q 1.0 hi is held at lo, so nothing past the end is read.
double quantile(struct varo_stats *stats, double q)
{
    varo_assert(stats->n_values > 0);
    stats_sort(stats);
    double pos = q * (stats->n_values - 1);
    unsigned lo = (unsigned)floor(pos);
    unsigned hi = lo + 1 < stats->n_values ? lo + 1 : lo;
    double frac = pos - lo;
    return stats->values[lo] + (stats->values[hi] - stats->values[lo]) * frac;
}

} // namespace

extern "C" {

void varo_stats_init(struct varo_stats *stats) { memset(stats, 0, sizeof(*stats)); }

void varo_stats_init_with_size(struct varo_stats *stats, unsigned capacity)
{
    varo_stats_init(stats);
    if (capacity) {
        stats->values = (double *)malloc(sizeof(double) * capacity);
        varo_assert(stats->values);
        stats->capacity = capacity;
    }
}

void varo_stats_push(struct varo_stats *stats, uint64_t value) { stats_add(stats, (double)value); }

void varo_stats_push_float(struct varo_stats *stats, double value) { stats_add(stats, value); }

double varo_stats_get_min(struct varo_stats *stats) { return quantile(stats, 0.0); }

double varo_stats_get_max(struct varo_stats *stats) { return quantile(stats, 1.0); }

double varo_stats_get_mean(struct varo_stats *stats)
{
    varo_assert(stats->n_values > 0);
    double sum = 0;
    for (unsigned i = 0; i < stats->n_values; i++)
        sum += stats->values[i];
    return sum / stats->n_values;
}

double varo_stats_get_median(struct varo_stats *stats) { return quantile(stats, 0.5); }

// For 10, 20, 30, 80 this is (17.5 + 2 * 25 + 42.5) / 4 = 27.5, less drawn to the outlier than the
// mean of 35.
double varo_stats_get_trimean(struct varo_stats *stats)
{
    return (quantile(stats, 0.25) + 2 * quantile(stats, 0.5) + quantile(stats, 0.75)) / 4;
}

// The zeroed struct is empty but usable, so pushing may start again.
void varo_stats_fini(struct varo_stats *stats)
{
    free(stats->values);
    memset(stats, 0, sizeof(*stats));
}

void varo_mean_init(struct varo_mean *m)
{
    memset(m, 0, sizeof(*m));
    // Opposite infinities let the first value set both limits.
    m->max = -HUGE_VAL;
    m->min = HUGE_VAL;
}

void varo_mean_add(struct varo_mean *m, double value)
{
    // Welford's update.
    m->count++;
    // Uses the old mean here and the new one for sq. Adding 2 and then 4 gives mean 3 and sq 2 * 1
    // = 2, hence variance 1.
    double delta = value - m->mean;
    m->mean += delta / m->count;
    m->sq += delta * (value - m->mean);
    if (value > m->max)
        m->max = value;
    if (value < m->min)
        m->min = value;
}

double varo_mean_get_variance(const struct varo_mean *m) { return m->count ? m->sq / m->count : 0.0; }

// Returns the old state; seeding with it later resumes the earlier sequence.
uint32_t hars_petruska_f54_1_random_seed(uint32_t seed)
{
    uint32_t previous = random_state;
    random_state = seed;
    return previous;
}

uint32_t hars_petruska_f54_1_random_unsafe(void)
{
    random_state = (random_state ^ rotl(random_state, 5) ^ rotl(random_state, 24)) + 0x37798849;
    return random_state;
}

// Fisher-Yates from the end: slot i - 1 is final after its step. A count of 0 or 1 changes
// nothing.
void varo_permute_array(void *array, unsigned count, void (*exchange)(void *array, unsigned i, unsigned j))
{
    for (unsigned i = count; i > 1; i--) {
        unsigned j = hars_petruska_f54_1_random_unsafe() % i;
        if (j != i - 1)
            exchange(array, i - 1, j);
    }
}

void varo_exchange_int(void *array, unsigned i, unsigned j)
{
    int *a = (int *)array;
    int tmp = a[i];
    a[i] = a[j];
    a[j] = tmp;
}

void varo_progress(const char *prefix, uint64_t index, uint64_t total)
{
    if (!total || !isatty(STDOUT_FILENO))
        return;
    unsigned percent = (unsigned)(index * 100 / total);
    if (index + 1 >= total) {
        // Reached at index total - 1, so the last item shows 100% and ends the line.
        printf("\r%s100%%\n", prefix);
    } else if (index == 0 || (index - 1) * 100 / total != percent) {
        printf("\r%s%3u%%", prefix, percent);
        fflush(stdout);
    }
}

} // extern "C"
