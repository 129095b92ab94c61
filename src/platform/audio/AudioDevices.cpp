/*
 * Keeps one process-wide record of how input devices are listed, who hears about route changes and
 * which device is being captured. InputDevices asks the lister given to SetLister, and
 * StartCapture checks against that same list, so without a lister it refuses every name.
 * NotifyRouteChanged logs the change and then raises the event.
 */
#include "platform/audio/AudioDevices.h"

#include <algorithm>

#include "platform/engine/Log.h"

namespace parlivo::platform::audio {
namespace {
struct State {
    AudioDevices::Lister lister;
    Event<bool> changed;
    std::string captureDevice;
};
State& S() {
    // Built on first use, so callers do not depend on the order of static initialisation across
    // files.
    static State state;
    return state;
}
} // namespace

std::vector<std::string> AudioDevices::InputDevices() {
    auto& s = S();
    return s.lister ? s.lister() : std::vector<std::string>{};
}

void AudioDevices::SetLister(Lister lister) { S().lister = std::move(lister); }

Event<bool>& AudioDevices::OnConfigurationChanged() { return S().changed; }

void AudioDevices::NotifyRouteChanged(bool deviceWasChanged) {
    Log::Info(std::string("audio configuration changed") + (deviceWasChanged ? " (devices)" : ""));
    S().changed.Invoke(deviceWasChanged);
}

bool AudioDevices::StartCapture(const std::string& device, bool loop, int lengthSec, int frequency) {
    auto devices = InputDevices();
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
        Log::Warning("no input device named " + device);
        return false;
    }
    S().captureDevice = device;
    Log::Info("device capture on " + device + " (" + std::to_string(lengthSec) + " s" + (loop ? ", loop" : "") +
              ", " + std::to_string(frequency) + " Hz)");
    return true;
}

void AudioDevices::EndCapture(const std::string& device) {
    auto& s = S();
    // An empty name ends whichever capture runs; the name of another device leaves it running.
    if (!s.captureDevice.empty() && (device.empty() || device == s.captureDevice)) s.captureDevice.clear();
}

const std::string& AudioDevices::CaptureDevice() { return S().captureDevice; }

} // namespace parlivo::platform::audio
