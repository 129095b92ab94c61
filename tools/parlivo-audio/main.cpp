// parlivo-audio: the capture, recording, synthesis and playback components on their own,
// for trying a microphone, a speaker or a recording by hand.
//   parlivo-audio record --mic pulse|FILE.wav [--fast] [--seconds N] [--profile DIR]
//   parlivo-audio play FILE.mp3|FILE.wav [--speaker pulse|none]
//   parlivo-audio say TEXT [--lang LOCALE] [--speaker pulse|none]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "data/UserData.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioRegistry.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/engine/SceneObject.h"
#include "platform/store/Profile.h"
#include "speech/AudioPlayer.h"
#include "speech/AudioUtils.h"
#include "speech/MicrophoneRecord.h"
#include "speech/Speech.h"

using namespace parlivo;
using platform::engine::Player;
using platform::engine::SceneObject;

namespace {

// The speaker defaults to "none", so play and say use an audible output only when --speaker asks
// for one.
struct Args {
    std::string command, target, mic = "pulse", speaker = "none", lang = "en-US", profile;
    bool fast = false;
    double seconds = 5;
};

// Bad usage exits with 2, which keeps it apart from the 1 that failures at run time return.
int Usage() {
    std::fprintf(stderr,
                 "usage: parlivo-audio record --mic pulse|FILE.wav [--fast] [--seconds N] [--profile DIR]\n"
                 "       parlivo-audio play FILE.mp3|FILE.wav [--speaker pulse|none]\n"
                 "       parlivo-audio say TEXT [--lang LOCALE] [--speaker pulse|none]\n");
    return 2;
}

// Runs frames at the player's rate (or back to back when fast) until done or the limit.
bool RunFrames(Player& player, const std::function<bool()>& done, double limitSeconds, bool fast) {
    // The limit is wall-clock time even when fast is set. The condition is tested before the
    // clock, so one that already holds returns true without stepping a frame.
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limitSeconds) return false;
        player.StepFrame();
        if (!fast) std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    return true;
}

int Record(const Args& a, Player& player, platform::store::Profile& profile) {
    // main skips its own Configure call for record, so this is where the chosen microphone is set
    // up. --fast reaches it inverted, and also removes the sleep between frames in RunFrames.
    if (auto chosen = platform::audio::AudioRegistry::Configure(a.mic, !a.fast, "none"); !chosen) {
        std::fprintf(stderr, "parlivo-audio: %s\n", chosen.error().text.c_str());
        return 1;
    }
    auto& mic = SceneObject::Create("mic")->AddComponent<speech::MicrophoneRecord>();
    int chunks = 0;
    float peak = 0;
    // Both handlers are attached before InitDevice and StartRecord, so the first chunk is counted
    // too.
    mic.OnChunkReady.Add([&](const speech::AudioChunk& c) {
        ++chunks;
        for (float s : c.Data) peak = std::max(peak, std::fabs(s));
    });
    mic.OnVadChanged.Add([&](bool speech) {
        // The time shown is the position in the recorded audio, not elapsed time: 24000 samples at
        // 16000 per second print as 1.50 s.
        std::printf("%7.2f s  voice %s\n", double(mic.RecordedSamples()) / 16000.0, speech ? "on" : "off");
    });
    mic.InitDevice();
    if (!mic.Bridge()) return 1;
    std::printf("recording from %s for %.1f s of audio\n", mic.Bridge()->Describe().c_str(), a.seconds);
    mic.StartRecord();
    // This ends when enough audio has arrived or the recorder has stopped by itself. The time
    // limit is only a backstop: with the default 5 seconds it is 15 s of wall time, or 600 s with
    // --fast. Its result is ignored on purpose of the flow below, since whatever was recorded by
    // then is still saved.
    RunFrames(player, [&] { return double(mic.RecordedSamples()) / 16000.0 >= a.seconds || !mic.IsRecording(); },
              a.fast ? 600.0 : a.seconds + 10.0, a.fast);
    mic.StopRecord(0);
    const double recorded = double(mic.RecordedSamples()) / 16000.0;
    std::string name;
    try {
        name = mic.SaveRecording();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parlivo-audio: %s\n", e.what());
        return 1;
    }
    std::printf("%d chunks, peak %.3f, %.2f s recorded\n", chunks, peak, recorded);
    if (name.empty()) {
        std::printf("nothing recorded\n");
        return 1;
    }
    auto path = profile.DataDir() / name;
    // The saved file is decoded again so that the printed sample count comes from what is on disk.
    // A failed decode shows as 0 samples and does not change the exit code.
    auto decoded = platform::audio::DecodeMp3(path);
    std::printf("saved %s (%ju bytes, %zu samples decoded)\n", path.c_str(),
                std::uintmax_t(std::filesystem::file_size(path)), decoded ? decoded.audio->Frames() : std::size_t(0));
    mic.DestroyDevice();
    return 0;
}

int Play(const Args& a, Player& player) {
    auto* p = &SceneObject::Create("audio")->AddComponent<speech::AudioPlayer>();
    std::vector<float> samples;
    std::string error;
    bool loaded = false;
    // The lambda is a coroutine, so it captures nothing and takes everything as parameters.
    // Parameters are copied into the coroutine's frame, while captures would live in the temporary
    // lambda object, which is gone once this statement ends. The pointers refer to locals of Play,
    // and done is set last, after either the samples or the error text is in place.
    player.Spawn(
        [](speech::AudioPlayer* p, std::string file, std::vector<float>* out, std::string* err,
           bool* done) -> asio::awaitable<void> {
            try {
                *out = co_await p->LoadAuido(file);
            } catch (const std::exception& e) {
                *err = e.what();
            }
            *done = true;
        }(p, std::filesystem::absolute(a.target).string(), &samples, &error, &loaded),
        "load");
    // Loading runs frames back to back, because there is nothing to pace until the clip plays.
    RunFrames(player, [&] { return loaded; }, 60, true);
    if (!error.empty()) {
        std::fprintf(stderr, "parlivo-audio: %s\n", error.c_str());
        return 1;
    }
    auto clip = p->Source()->Clip();
    std::printf("playing %s: %.2f s, %d channel(s), %d Hz, on %s\n", a.target.c_str(), clip->Length(), clip->Channels(),
                clip->Frequency(), p->Source()->Sink() ? p->Source()->Sink()->Describe().c_str() : "nothing");
    p->PlayAudioClip(a.target);
    // Playback runs at the normal frame pace, and the clip's own length sets the limit: a 10 s
    // clip may take up to 15 s before the wait gives up.
    RunFrames(player, [&] { return !p->GetAudioPlaying(); }, clip->Length() + 5, false);
    std::printf("done\n");
    return 0;
}

int Say(const Args& a, Player& player) {
    // The region is set before the Speech component is created, so the component never runs with
    // another value.
    data::UserData::SetSpeechRegion("offline");
    auto* object = SceneObject::Create("speech");
    auto& speech = object->AddComponent<speech::Speech>();
    auto& audio = object->AddComponent<speech::AudioPlayer>();
    int blocks = 0;
    speech.OnSynthesizingAudio.Add([&](const std::vector<float>& samples, const std::string& language) {
        std::printf("synthesised %zu samples (%s, voice %s)\n", samples.size(), language.c_str(),
                    speech.VoiceFor(language).c_str());
        // The block is treated as 22050 Hz audio and brought to 16000 Hz for the player, so one
        // second shrinks from 22050 samples to about 16000.
        audio.AddAudioData(speech::AudioUtils::ChangeSampleRate(samples, 22050, 16000), speech::AudioPlayChannel::Stereo);
        ++blocks;
    });
    player.Spawn(speech.StartContinueSpeech(), "speech loop");
    player.StepFrame();
    speech.AddSpeech({a.target, 1, a.lang});
    // The first wait is for synthesis to deliver a block, the second for playback to drain. The
    // second checks the queue as well as the playing state, so it does not end while blocks are
    // still waiting. If no block came, the function returns 1.
    RunFrames(player, [&] { return blocks > 0; }, 30, false);
    RunFrames(player, [&] { return !audio.GetAudioPlaying() && audio.QueuedBlocks() == 0; }, 60, false);
    // The extra frame after the stop gives the loop a chance to notice it before the locals that
    // the handler captured by reference go out of scope.
    speech.StopContineSpeech();
    player.StepFrame();
    return blocks > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Args a;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Reading a value advances i, so the loop does not see it again as an argument. At the end
        // of the line the value is empty, which makes a trailing --seconds 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--mic") a.mic = value();
        else if (arg == "--speaker") a.speaker = value();
        else if (arg == "--lang") a.lang = value();
        else if (arg == "--profile") a.profile = value();
        else if (arg == "--seconds") a.seconds = std::atof(value().c_str());
        else if (arg == "--fast") a.fast = true;
        else rest.push_back(arg);
    }
    if (rest.empty()) return Usage();
    a.command = rest[0];
    if (rest.size() > 1) a.target = rest[1];
    if ((a.command == "play" || a.command == "say") && a.target.empty()) return Usage();

    // Only the variable's presence counts; even an empty value turns the log on.
    platform::Log::SetStderr(std::getenv("PARLIVO_DEBUG") != nullptr);
    auto profileDir = a.profile.empty() ? std::filesystem::temp_directory_path() / "parlivo-audio" : std::filesystem::path(a.profile);
    auto profile = platform::store::Profile::Open(profileDir);
    // Record makes its own Configure call with the chosen microphone, so here it gets an empty
    // success and passes the check below.
    auto speaker = a.command != "record" ? platform::audio::AudioRegistry::Configure("pulse", true, a.speaker)
                                         : platform::Result<void>{};
    if (!speaker) {
        std::fprintf(stderr, "parlivo-audio: %s\n", speaker.error().text.c_str());
        return 1;
    }
    Player player;
    if (a.command == "record") return Record(a, player, *profile);
    if (a.command == "play") return Play(a, player);
    if (a.command == "say") return Say(a, player);
    return Usage();
}
