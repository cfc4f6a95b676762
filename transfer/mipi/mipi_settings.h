// Settings of the MIPI transport, shared by every MIPITXDevice of the process and kept from
// one open to the next, and the open spec that sets them:
//   "mipi:size=[%d,%d],mode=[%d,%d,%d],crop=[%d,%d,%d,%d,%d]"
// mode[0]: 0 = receive only, else display mode; mode[2]: 0 = capture disabled, 1 = CSI-TX
// path 1, else CSI-TX path 0 with RGB24 capture; crop: enable, left, top, width, height.
// size and mode[1] are only shown in the debug line. Written by open (the frame size also
// by the display set-up), read by read and write on other threads: hence atomics.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int> mipi_tx_mode;            // 1 at start
extern std::atomic<int> mipi_capture_disabled;   // 0 at start; nothing clears it
extern std::atomic<int> mipi_csi_tx_path;        // 0 at start
extern std::atomic<uint32_t> mipi_pixel_format;  // V4L2_PIX_FMT_SRGGB8 at start
extern std::atomic<int> mipi_buf_type;           // 1 (single-planar) or 9 (multi-planar)
extern std::atomic<int> mipi_frame_width;        // 0 at start
extern std::atomic<int> mipi_frame_height;       // 0 at start
extern std::atomic<int> mipi_crop[5];            // enable, left, top, width, height

extern const char* const kMipiCaptureDevice;  // "/dev/video0"

// What every open does first, also on a device that is open already: reads `spec` (may be
// null) into the settings.
void apply_mipi_spec(const char* spec);

// Bytes of one capture plane of `width` x `height` in `pixel_format`.
uint32_t mipi_plane_length(uint32_t pixel_format, int width, int height);
