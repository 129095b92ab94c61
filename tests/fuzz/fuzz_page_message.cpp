// WebSocket text messages from the page as the UI host reads them: parsed, then applied to
// a live document holding one element of each kind (ids 1 upwards, in the order of
// tests/fixtures/ui/Kinds.uxml).
#include <fstream>
#include <memory>
#include <sstream>

#include "FuzzSupport.h"
#include "platform/ui/Document.h"
#include "platform/ui/PageInput.h"
#include "platform/ui/PageMessage.h"
#include "platform/ui/VisualTreeAsset.h"

namespace {
// Never destroyed: the registry of live documents is a static that may be gone by the
// time a static document would unregister itself at exit.
parlivo::platform::ui::Document* g_document = nullptr;

void MakeDocument() {
    using namespace parlivo::platform::ui;
    if (g_document) return;
    g_document = new Document();
    std::ifstream in(std::string(PARLIVO_FIXTURES) + "/ui/Kinds.uxml");
    std::stringstream xml;
    xml << in.rdbuf();
    auto asset = VisualTreeAsset::Parse(xml.str(), "Kinds");
    if (asset) {
        int first = 0, count = 0;
        (*asset)->CloneTree(&g_document->Root(), first, count);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parlivo::platform::ui;
    parlivo::fuzz::QuietLog();
    MakeDocument();
    auto message = ParsePageMessage(parlivo::fuzz::Text(data, size));
    if (message) (void)PageInput::Apply(*message);
    return 0;
}
