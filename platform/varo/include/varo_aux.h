/*
 * libvaro utilities: statistics, running means, a fast pseudo-random
 * generator, array shuffling and a progress indicator.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A sample of values (integers or floats); quantiles by linear
 * interpolation between the sorted values. */
struct varo_stats {
    double *values;
    unsigned n_values;
    unsigned capacity;
    bool sorted;
};
void varo_stats_init(struct varo_stats *stats);
void varo_stats_init_with_size(struct varo_stats *stats, unsigned capacity);
void varo_stats_push(struct varo_stats *stats, uint64_t value);
void varo_stats_push_float(struct varo_stats *stats, double value);
double varo_stats_get_min(struct varo_stats *stats);
double varo_stats_get_max(struct varo_stats *stats);
double varo_stats_get_mean(struct varo_stats *stats);
double varo_stats_get_median(struct varo_stats *stats);
/* (Q1 + 2 * median + Q3) / 4 */
double varo_stats_get_trimean(struct varo_stats *stats);
void varo_stats_fini(struct varo_stats *stats);

/* A running mean. */
struct varo_mean {
    double mean;
    double max;
    double min;
    double sq; /* sum of squared differences from the mean */
    unsigned long count;
};
void varo_mean_init(struct varo_mean *m);
void varo_mean_add(struct varo_mean *m, double value);
double varo_mean_get_variance(const struct varo_mean *m);

/* Global generator: state = (state ^ rotl(state, 5) ^ rotl(state, 24)) + 0x37798849.
 * Seeding returns the previous state. Not thread-safe. */
uint32_t hars_petruska_f54_1_random_seed(uint32_t seed);
uint32_t hars_petruska_f54_1_random_unsafe(void);

/* In-place shuffle of count elements through the exchange routine. */
void varo_permute_array(void *array, unsigned count, void (*exchange)(void *array, unsigned i, unsigned j));
void varo_exchange_int(void *array, unsigned i, unsigned j);

/* "prefix 42%" on a terminal, updated in place; silent otherwise. */
void varo_progress(const char *prefix, uint64_t index, uint64_t total);

#ifdef __cplusplus
}
#endif
