// The display side of the MIPI transport: opens the display driver "qelvar", finds a CRTC,
// a connector and a scaling plane, makes the four frame buffers (GEM objects exported as
// dmabufs, mapped and wrapped as framebuffers), sets the mode, and shows one frame per
// atomic commit with the driver's properties PDAF_TYPE, WORK_MODE, CSI-TX-PATH and
// PDAF_DATA_TYPE. Log lines follow the transfer layer's gate; the buffer-object helpers
// report on standard error.
#pragma once

#include <cstdint>

#include "mipi/mipi_tx_config.h"

// Display mode: the whole set-up. 0; the negative drmOpen result; -1 after releasing what
// was made.
int drmInitialize(MIPITXConfig* config, uint32_t format);
// Receive-only mode: the four buffers at 3840 x 2160, without mode objects or mode set.
// 0; the negative drmOpen result; -1 after releasing what was made.
int drmAllocOnly(MIPITXConfig* config, uint32_t format);
// Makes the four frame buffers at `width` x `height`. 0, or -1 when a buffer object could not
// be created, exported or mapped (what was made stays in the configuration for release).
int qelvar_drm_gem_map(MIPITXConfig* config, uint32_t width, uint32_t height, uint32_t format);
// Shows frame buffer `index` (0-3) with one atomic commit.
void drmCommitFrame(MIPITXConfig* config, int index);
// Frees every buffer and mode object, closes the DRM descriptor and restores the defaults
// (the video descriptor excepted). 0.
int drmRelease(MIPITXConfig* config);
