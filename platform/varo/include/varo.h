/*
 * libvaro, the GPU test library: one header for all of it.
 */
#pragma once

#include "varo_core.h"
#include "varo_drm.h"
#include "mirel_chipset.h"
#include "varo_gem.h"
#include "varo_exec.h"
#include "varo_spin.h"
#include "varo_debugfs.h"
#include "varo_power.h"
#include "varo_kms.h"
#include "varo_aux.h"
#include "varo_vgem.h"
#include "varo_syncobj.h"
