/*
 * libpciaccess on the model: it enumerates and probes the model's PCI
 * functions only (the host bridge and the GPU), through the sysfs tree.
 * Prints FAIL lines and exits 1 on a mismatch.
 */
#include <pciaccess.h>

#include <stdio.h>
#include <string.h>

#include <string>

int main()
{
    if (int err = pci_system_init()) {
        printf("FAIL: pci_system_init: %s\n", strerror(err));
        return 1;
    }
    std::string seen;
    pci_device_iterator *it = pci_id_match_iterator_create(nullptr);
    int failures = 0;
    while (pci_device *d = pci_device_next(it)) {
        char line[128];
        snprintf(line, sizeof(line), "%04x:%02x:%02x.%u %04x:%04x %06x\n", d->domain, d->bus, d->dev, d->func,
                 d->vendor_id, d->device_id, d->device_class);
        seen += line;
        if (int err = pci_device_probe(d)) {
            printf("FAIL: probe of %s", line);
            printf("  %s\n", strerror(err));
            failures++;
        }
    }
    pci_iterator_destroy(it);
    const char *want = "0000:00:00.0 8086:191f 060000\n0000:00:02.0 8086:1912 030000\n";
    if (seen != want) {
        printf("FAIL: libpciaccess found:\n%s", seen.c_str());
        failures++;
    }
    pci_device *gpu = pci_device_find_by_slot(0, 0, 2, 0);
    if (!gpu || pci_device_probe(gpu) != 0 || gpu->regions[0].size != 16u << 20) {
        printf("FAIL: the GPU's registers BAR: %llu bytes\n", gpu ? (unsigned long long)gpu->regions[0].size : 0ull);
        failures++;
    }
    pci_system_cleanup();
    return failures ? 1 : 0;
}
