/*
 * Runs the sheet that starts, follows and ends a recognition model's download. Open refuses a
 * model that needs no download, reuses a sheet that is already open, or adds a new one, and
 * SwitchTo then ties the sheet to the model. From there a repeated Poll drives everything: it
 * starts a pending download once no other is running, closes the sheet on success or after a
 * cancel, and otherwise lets Fill redraw. NeuralModels holds the one current download, so the
 * sheet compares its model name with its own before trusting the state. Two flags carry the user's
 * intent between polls: a start still owed and a cancel already pressed.
 */
#include "screens/ModelDownloadView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "app/SceneManager.h"
#include "data/SpeechChoices.h"
#include "data/UserData.h"
#include "platform/engine/Log.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/text/Format.h"
#include "screens/Toast.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

using platform::Log;
using platform::speech::NeuralModels;
using ui::ElementExt;
using ui::Lang;
using namespace platform::ui;

namespace {

// Sizes the hub stated, by model; main thread only.
std::map<std::string, std::uint64_t>& Probed() {
    // The map is built on the first call and outlives the sheets, so a size stored once serves
    // later ones too.
    static std::map<std::string, std::uint64_t> sizes;
    return sizes;
}

// Takes bytes and counts a megabyte as 10^6 of them: 12340000 with one decimal gives "12.3".
std::string Megabytes(double bytes, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, bytes / 1e6);
    return text;
}

// "openai/whisper-base" is shown as "whisper-base".
std::string ShortName(const std::string& model) {
    auto slash = model.rfind('/');
    return slash == std::string::npos ? model : model.substr(slash + 1);
}

} // namespace

// A stored size of 0 counts as unknown and falls through to the approximate figure; a model found
// in neither place gives 0.
double ModelDownloadView::ModelMegabytes(const std::string& model) {
    if (auto it = Probed().find(model); it != Probed().end() && it->second > 0) return it->second / 1e6;
    if (const auto* info = data::SpeechChoices::FindModel(model)) return info->ApproximateMB;
    return 0;
}

void ModelDownloadView::SetProbedBytes(const std::string& model, std::uint64_t bytes) { Probed()[model] = bytes; }
void ModelDownloadView::ForgetProbedBytesForTests() { Probed().clear(); }

ModelDownloadView* ModelDownloadView::Current() {
    auto* mgr = app::SceneManager::Current();
    if (!mgr) return nullptr;
    for (auto* view : mgr->Views()) {
        // A destroyed sheet is passed over, so Open builds a new one instead of switching one that
        // is going away.
        if (auto* sheet = dynamic_cast<ModelDownloadView*>(view); sheet && !sheet->IsDestroyed()) return sheet;
    }
    return nullptr;
}

ModelDownloadView* ModelDownloadView::Open(const std::string& model) {
    auto download = NeuralModels::CurrentDownload();
    // A running download of this very model shows the sheet whatever ModelOnDevice answers.
    bool downloading = download.State == NeuralModels::DownloadState::Running && download.Model == model;
    if (!downloading && data::SpeechChoices::ModelOnDevice(model)) return nullptr;
    if (auto* open = Current()) {
        open->SwitchTo(model);
        return open;
    }
    auto* mgr = app::SceneManager::Current();
    if (!mgr) return nullptr;
    ui::UIViewOption<ModelDownloadView> opt(AssetPath);
    opt.initParam = model;
    return mgr->AddView(opt);
}

bool ModelDownloadView::ShowIfMissing() {
    auto engine = platform::speech::SpeechEngines::EngineForRegion(data::UserData::SpeechRegion());
    if (engine != "neural") return false;
    return Open(NeuralModels::RecognitionModel()) != nullptr;
}

void ModelDownloadView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto& b = *_binder;
    _title = b.Bind<Label>("model-download-title");
    _name = b.Bind<Label>("model-download-name");
    _bar = b.Bind("model-download-bar");
    _fill = b.Bind("model-download-fill");
    _amount = b.Bind<Label>("model-download-amount");
    _notice = b.Bind<Label>("model-download-notice");
    _error = b.Bind<Label>("model-download-error");
    _cancel = b.Bind<Button>("btn-download-cancel");
    _cancelText = b.Bind<Label>("btn-download-cancel-text");
    _retry = b.Bind<Button>("btn-download-retry");
    auto* hide = b.Bind<Button>("btnClose");
    auto* outside = b.Bind<Button>("btnOutClose");
    b.Report();

    // Hiding the sheet leaves the download running; Settings shows how far it is.
    SetButtonCallback(hide, [this] { Destroy(); });
    SetButtonCallback(outside, [this] { Destroy(); });
    SetButtonCallback(_cancel, [this] { CancelPressed(); });
    SetButtonCallback(_retry, [this] {
        Log::Info("== model download: retry " + _model);
        _cancelPressed = false;
        _startPending = true;
        Poll();
    });

    std::string model;
    // The pointer form of any_cast gives null instead of throwing when the parameter holds no
    // string; the recognition model in use is then taken.
    if (auto* p = std::any_cast<std::string>(&InitParam())) model = *p;
    // Must follow the bindings above, because SwitchTo polls at once and Fill writes to the bound
    // elements.
    SwitchTo(model.empty() ? NeuralModels::RecognitionModel() : model);
    Root()->ScheduleEvery(250, 250, [this] { Poll(); });
}

void ModelDownloadView::SwitchTo(const std::string& model) {
    _model = model;
    _cancelPressed = false;
    auto download = NeuralModels::CurrentDownload();
    bool running = download.State == NeuralModels::DownloadState::Running;
    if (running && download.Model != model) {
        Log::Info("== model download: " + download.Model + " cancelled for " + model);
        NeuralModels::CancelDownload();
    }
    // A download of this model that is already running is joined, not started again. In every
    // other case a start is owed, and Poll makes it.
    _startPending = !(running && download.Model == model);
    Log::Info("== model download sheet: " + model);
    Poll();
}

void ModelDownloadView::CancelPressed() {
    auto download = NeuralModels::CurrentDownload();
    // This also covers a start still waiting for another model's download to stop: clearing the
    // flag means it never begins.
    if (download.State != NeuralModels::DownloadState::Running || download.Model != _model) {
        // Nothing running for this model (it failed): the button closes the sheet.
        _startPending = false;
        Destroy();
        return;
    }
    Log::Info("== model download: cancel " + _model);
    // Set before the cancel so that the Cancelled state that follows reads as the user's wish and
    // not as a failure. The sheet stays until Poll sees that state.
    _cancelPressed = true;
    NeuralModels::CancelDownload();
    Fill();
}

void ModelDownloadView::Poll() {
    if (IsDestroyed()) return;
    auto download = NeuralModels::CurrentDownload();
    using State = NeuralModels::DownloadState;
    // While another download is still stopping, the flag stays set and a later poll tries again.
    if (_startPending && download.State != State::Running) {
        _startPending = false;
        NeuralModels::StartDownload(_model);
        // Read again, since the copy taken above describes the time before the start.
        download = NeuralModels::CurrentDownload();
    }
    // While a start is owed, the state is left over from an earlier attempt; a retry would
    // otherwise still see the old result.
    if (download.Model == _model && !_startPending) {
        if (download.State == State::Done) {
            Toast::Show(Lang::K("The speech model is ready; new conversations use it"));
            Destroy();
            return;
        }
        if (download.State == State::Cancelled && _cancelPressed) {
            Destroy();
            return;
        }
    }
    Fill();
}

// The sheet's texts and bar from the download as it stands.
void ModelDownloadView::Fill() {
    // One copy serves the whole method, so the texts and the bar agree even if the download moves
    // on meanwhile.
    auto download = NeuralModels::CurrentDownload();
    using State = NeuralModels::DownloadState;
    bool ours = download.Model == _model && !_startPending;
    bool running = ours && download.State == State::Running;
    // A cancel that did not come from this sheet's button counts as a failure, which offers Retry.
    bool failed = ours && (download.State == State::Failed || (download.State == State::Cancelled && !_cancelPressed));
    _title->SetText(failed ? Lang::K("The download failed") : Lang::K("Downloading the model"));
    // Until the download knows its total, the stored or approximate size stands in.
    double totalMB = ours && download.Total > 0 ? download.Total / 1e6 : ModelMegabytes(_model);
    _name->SetText(platform::text::Format(Lang::K("{0} · {1} MB"), ShortName(_model), Megabytes(totalMB * 1e6, 0)));

    double fraction = ours && download.Total > 0 ? std::clamp(double(download.Done) / double(download.Total), 0.0, 1.0) : 0.0;
    // Rounded down, so 149.9 of 150 MB shows 99 and 100 appears only when all bytes are in.
    int percent = static_cast<int>(std::floor(fraction * 100));
    _fill->SetStyle("width", std::to_string(percent) + "%");
    _bar->SetAttribute("progress", std::to_string(percent));
    _bar->SetAttribute("label", Lang::K("Download progress"));

    std::string amount = platform::text::Format(Lang::K("{0} MB of {1} MB"), Megabytes(ours ? download.Done : 0, 1),
                                                Megabytes(totalMB * 1e6, 0));
    if (running && download.BytesPerSecond > 0) {
        amount += " · " + platform::text::Format(Lang::K("{0} MB/s"), Megabytes(download.BytesPerSecond, 1));
    }
    if (!ours || (running && download.Done == 0)) amount = Lang::K("Connecting…");
    // Comes after the connecting text so that it wins when cancel is pressed before the first
    // byte.
    if (_cancelPressed && running) amount = Lang::K("Cancelling…");
    _amount->SetText(amount);

    ElementExt::SetVisible(_notice, !failed);
    ElementExt::SetVisible(_error, failed);
    if (failed) {
        _error->SetText(download.State == State::Cancelled ? Lang::K("The download was stopped") : download.Message);
    }
    ElementExt::SetVisible(_retry, failed);
    _cancelText->SetText(failed ? Lang::K("Close") : Lang::K("Cancel"));
    // Disabled only while a cancel is under way; after a failure the same button closes the sheet.
    _cancel->SetEnabled(!(_cancelPressed && running));
}

} // namespace parlivo::screens
