#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/engine/Event.h"

namespace parlivo::platform::audio {

// The input device list and audio-route-change notices (a headset plugged in, a Bluetooth
// device gone). Sources feed it: the chosen microphone provides the device list, and
// whatever watches the devices (PulseAudio's subscription, the page's devicechange)
// calls NotifyRouteChanged. AudioRegistry::Configure sets the lister for "pulse" and
// file microphones and clears it for others, whose own Devices() the recorder then asks.
// Everything here is main-thread only; other threads post.
class AudioDevices {
public:
    using Lister = std::function<std::vector<std::string>()>;

    static std::vector<std::string> InputDevices();
    static void SetLister(Lister lister);

    // Raised with true when the device set changed, false for other configuration changes.
    static Event<bool>& OnConfigurationChanged();
    static void NotifyRouteChanged(bool deviceWasChanged);

    // Device capture on one named device (the recorder restarts it after a route change).
    // Only the choice is kept: the recorder's samples keep coming from the host audio bridge.
    static bool StartCapture(const std::string& device, bool loop, int lengthSec, int frequency);
    static void EndCapture(const std::string& device);
    static const std::string& CaptureDevice(); // empty when no device capture runs
};

} // namespace parlivo::platform::audio
