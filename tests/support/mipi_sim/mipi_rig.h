// A MIPI transport device wired to both simulators, which share one journal; destroyed in
// the right order (the device first).
#pragma once

#include <string>
#include <utility>

#include "capture_sim.h"
#include "display_sim.h"
#include "mipi/mipi_tx_device.h"
#include "mipi_test_support.h"
#include "sim_common.h"

namespace mipisim {

struct MipiRig {
    explicit MipiRig(CardModel card = CardModel::standard(64, 32), CaptureModel capture_model = {})
        : display(std::move(card), &journal),
          capture(capture_model, &journal),
          device(display.ops(), capture.ops()) {}

    SimJournal journal;
    DisplaySim display;
    CaptureSim capture;
    MIPITXDevice device;
};

// Opens the rig's device with its standard output (the open's lines) into `out`, if given,
// instead of the test's.
inline int open_quietly(MipiRig* rig, const char* spec, std::string* out = nullptr) {
    OutputCapture output;
    int result = rig->device.open(spec);
    std::string lines = output.out();
    if (out) *out = lines;
    return result;
}

}  // namespace mipisim
