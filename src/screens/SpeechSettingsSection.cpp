#include "screens/SpeechSettingsSection.h"

#include <cmath>
#include <map>
#include <vector>

#include "data/SpeechChoices.h"
#include "data/UserData.h"
#include "platform/engine/BackgroundWork.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/speech/AwaitThread.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/text/Format.h"
#include "screens/ModelDownloadView.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::screens {

using data::SpeechChoices;
using platform::Log;
using platform::speech::NeuralModels;
using ui::ElementExt;
using ui::Lang;
using namespace platform::ui;

namespace {

using Sizes = std::map<std::string, std::uint64_t>;

// Asked once per process while the answers are whole; a hub that did not answer is asked
// again the next time Settings opens.
bool g_sizesKnown = false;

// On a worker thread: the download size of each model, as the hub states it. Stops at the
// first model the hub does not answer for (it will not answer for the next either).
Sizes ProbeSizes() {
    Sizes sizes;
    platform::models::ModelStore store;
    const auto& files = platform::models::WhisperFiles();
    for (const auto& m : SpeechChoices::Models()) {
        auto remote = store.Probe(m.Repo, files.Required, files.Optional);
        if (!remote.Result.Ok()) {
            Log::Info("== model sizes: the hub did not answer (" + std::string(platform::models::FetchErrorName(remote.Result.Error)) +
                      "), the known sizes are shown");
            break;
        }
        sizes[m.Repo] = remote.TotalBytes;
    }
    return sizes;
}

asio::awaitable<void> AskSizes(std::weak_ptr<const bool> alive, SpeechSettingsSection* section) {
    auto sizes = co_await platform::speech::AwaitCompletion<Sizes>([](std::function<void(Sizes)> done) {
        platform::engine::BackgroundWork::Run("model sizes", [done = std::move(done)] { done(ProbeSizes()); });
    });
    for (auto& [repo, bytes] : sizes) ModelDownloadView::SetProbedBytes(repo, bytes);
    g_sizesKnown = sizes.size() == SpeechChoices::Models().size();
    auto held = alive.lock();
    if (held && *held) section->Refresh();
}

void Check(Element* row, bool on) {
    row->SetAttribute("checked", on ? "true" : "false");
    ElementExt::SetVisible(QueryFirst(row, {"checked", {}, std::nullopt}), on);
}

} // namespace

std::string SpeechSettingsSection::EngineName(const std::string& engine) {
    if (engine == "neural") return Lang::K("On this device");
    if (engine == "offline") return Lang::K("Basic offline");
    if (engine == "cloud") return Lang::K("Cloud");
    return engine;
}

void SpeechSettingsSection::Start() {
    _binder = std::make_unique<ui::ViewBinder>("UI/SettingsLayout", Root);
    auto& b = *_binder;
    _engineNow = b.Bind<Label>("speech-engine-now");
    _engineNote = b.Bind<Label>("speech-engine-note");
    const auto& engines = SpeechChoices::Engines();
    for (std::size_t i = 0; i < _engineRows.size(); ++i) {
        _engineRows[i] = b.Bind<Button>("speech-engine-" + engines[i]);
        SetButtonCallback(_engineRows[i], [this, engine = engines[i]] { ChooseEngine(engine); });
    }
    const auto& models = SpeechChoices::Models();
    for (std::size_t i = 0; i < _modelRows.size(); ++i) {
        _modelRows[i] = b.Bind<Button>("speech-model-" + models[i].Size);
        b.Bind<Label>("model-caption", _modelRows[i]);
        b.Bind<Label>("model-state", _modelRows[i]);
        SetButtonCallback(_modelRows[i], [this, repo = models[i].Repo] { ChooseModel(repo); });
    }
    _backTranslation = b.Bind<Toggle>("speech-back-translation");
    _backTranslation->RegisterCallback("change", [this](UIEvent& e) {
        SpeechChoices::SetBackTranslation(e.value == "true");
        Refresh();
    });
    b.Report();
    _langSubscription = Lang::onLangChange().Add([this] { Refresh(); });
    Refresh();
    // The region arrives from the backend, a download moves on: the lines follow.
    Root->ScheduleEvery(500, 500, [this] { Refresh(); });
    AskModelSizes();
}

void SpeechSettingsSection::OnDestroy() {
    if (_langSubscription) Lang::onLangChange().Remove(_langSubscription);
}

void SpeechSettingsSection::AskModelSizes() {
    if (g_sizesKnown) return;
    platform::engine::Player::Instance().Spawn(AskSizes(Alive(), this), "model sizes");
}

void SpeechSettingsSection::ChooseEngine(const std::string& engine) {
    Log::Info("speech engine click: " + engine);
    if (!SpeechChoices::SetEngine(engine)) return;
    Refresh();
    if (engine == "neural") ModelDownloadView::Open(SpeechChoices::RecognitionModel());
}

void SpeechSettingsSection::ChooseModel(const std::string& model) {
    Log::Info("recognition model click: " + model);
    if (!SpeechChoices::SetRecognitionModel(model)) return;
    Refresh();
    auto inUse = platform::speech::SpeechEngines::EngineForRegion(data::UserData::SpeechRegion());
    if (inUse == "neural") ModelDownloadView::Open(model);
}

void SpeechSettingsSection::Refresh() {
    namespace ps = platform::speech;
    auto region = data::UserData::SpeechRegion();
    auto inUse = ps::SpeechEngines::EngineForRegion(region);
    auto picked = SpeechChoices::Engine();
    auto model = SpeechChoices::RecognitionModel();
    bool modelHere = SpeechChoices::ModelOnDevice(model);

    // Until the model is on the device the basic offline engine serves the device's sessions.
    _engineNow->SetText(inUse == "neural" && !modelHere ? Lang::K("Basic offline, until the model is downloaded") : EngineName(inUse));
    const auto& engines = SpeechChoices::Engines();
    const std::string& shown = picked.empty() ? inUse : picked;
    for (std::size_t i = 0; i < _engineRows.size(); ++i) Check(_engineRows[i], engines[i] == shown);
    bool cloudUnreachable = picked == "cloud" && inUse != "cloud";
    _engineNote->SetText(cloudUnreachable ? Lang::K("The cloud needs a speech key and region from the backend; until then the engine above serves")
                                          : std::string());
    ElementExt::SetVisible(_engineNote, cloudUnreachable);

    // Until the user chooses, it follows the engine in use.
    _backTranslation->SetValueWithoutNotify(SpeechChoices::BackTranslation(inUse) ? "true" : "false");

    auto download = NeuralModels::CurrentDownload();
    const auto& models = SpeechChoices::Models();
    for (std::size_t i = 0; i < _modelRows.size(); ++i) {
        const auto& m = models[i];
        auto* row = _modelRows[i];
        double mb = ModelDownloadView::ModelMegabytes(m.Repo);
        std::string caption = platform::text::Format("{0} · {1} MB · {2}", Lang::K(m.Size), std::to_string(std::lround(mb)), Lang::K(m.Speed));
        if (auto* label = Q<Label>(row, "model-caption")) label->SetText(caption);
        std::string state;
        if (download.Model == m.Repo && download.State == NeuralModels::DownloadState::Running) {
            int percent = download.Total ? static_cast<int>(download.Done * 100 / download.Total) : 0;
            state = platform::text::Format(Lang::K("Downloading, {0} %"), percent);
        } else {
            state = SpeechChoices::ModelOnDevice(m.Repo) ? Lang::K("On this device") : Lang::K("Not downloaded yet");
        }
        if (auto* label = Q<Label>(row, "model-state")) label->SetText(state);
        Check(row, m.Repo == model);
    }
}

} // namespace parlivo::screens
