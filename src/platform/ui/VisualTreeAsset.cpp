/*
 * Turns XML layouts into trees of UI elements. Load looks a layout up among those already loaded,
 * otherwise reads its text and has Parse keep the XML document and the style sheet paths in an
 * asset. The asset is a template: CloneTree walks the kept XML and has Build create new elements
 * on every call, with their kinds taken from a table shared by the whole process. Instantiate does
 * the same into a container of its own.
 */
#include "platform/ui/VisualTreeAsset.h"

#include <map>
#include <mutex>
#include <sstream>

#include <pugixml.hpp>

#include "platform/engine/Log.h"
#include "platform/store/Resources.h"
#include "platform/ui/Document.h"

namespace parlivo::platform::ui {
namespace {

std::map<std::string, VisualTreeAsset::Factory>& Factories() {
    // Filled on first use, so RegisterKind also works during static initialisation. The built-in
    // kinds are always in before a registered one, which therefore replaces a built-in of the same
    // tag.
    static std::map<std::string, VisualTreeAsset::Factory> f = [] {
        std::map<std::string, VisualTreeAsset::Factory> m;
        m["VisualElement"] = [] { return std::make_shared<Element>(); };
        m["Label"] = [] { return std::make_shared<Label>(); };
        m["Button"] = [] { return std::make_shared<Button>(); };
        m["TextField"] = [] { return std::make_shared<TextField>(); };
        m["Toggle"] = [] { return std::make_shared<Toggle>(); };
        m["Slider"] = [] { return std::make_shared<Slider>(); };
        m["ScrollView"] = [] { return std::make_shared<ScrollView>(); };
        m["Image"] = [] { return std::make_shared<Image>(); };
        m["TemplateContainer"] = [] { return std::make_shared<TemplateContainer>(); };
        return m;
    }();
    return f;
}

// Drops a namespace prefix: "ui:Label" becomes "Label". Prefixes thus play no part in choosing an
// element kind.
std::string LocalName(const char* tag) {
    std::string t = tag;
    auto colon = t.rfind(':');
    return colon == std::string::npos ? t : t.substr(colon + 1);
}

std::string Trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Holds weak pointers only, so an entry alone doesn't keep a layout loaded; the strong references
// are in Keep.
std::map<std::string, std::weak_ptr<VisualTreeAsset>>& Cache() {
    static std::map<std::string, std::weak_ptr<VisualTreeAsset>> cache;
    return cache;
}
std::vector<std::shared_ptr<VisualTreeAsset>>& Keep() {
    static std::vector<std::shared_ptr<VisualTreeAsset>> keep;
    return keep;
}

} // namespace

VisualTreeAsset::~VisualTreeAsset() = default;

void VisualTreeAsset::RegisterKind(const std::string& tag, Factory factory) { Factories()[tag] = std::move(factory); }

// Returns nullptr for an unknown tag; Build then falls back to a plain Element.
std::shared_ptr<Element> VisualTreeAsset::CreateElement(const std::string& tag) {
    auto it = Factories().find(tag);
    if (it == Factories().end()) return nullptr;
    return it->second();
}

Result<std::shared_ptr<VisualTreeAsset>> VisualTreeAsset::Load(const std::string& resourcePath) {
    if (auto it = Cache().find(resourcePath); it != Cache().end()) {
        if (auto asset = it->second.lock()) return asset;
    }
    auto text = store::Resources::LoadText(resourcePath);
    if (!text) return Error{ErrorKind::NotFound, "layout asset " + resourcePath + " not found"};
    auto asset = Parse(*text, resourcePath);
    // Failures are not stored, so a missing or malformed layout is read again on the next Load.
    if (asset) {
        Cache()[resourcePath] = *asset;
        Keep().push_back(*asset); // layouts stay loaded for the run, as resources do
    }
    return asset;
}

Result<std::shared_ptr<VisualTreeAsset>> VisualTreeAsset::Parse(std::string_view xml, std::string name) {
    std::shared_ptr<VisualTreeAsset> asset(new VisualTreeAsset());
    asset->_name = std::move(name);
    asset->_xml = std::make_unique<pugi::xml_document>();
    // load_buffer works on its own copy, so the caller's text may go away after the call.
    auto result = asset->_xml->load_buffer(xml.data(), xml.size());
    if (!result) {
        return Error{ErrorKind::Invalid, "layout asset " + asset->_name + " is not well-formed: " + result.description() +
                                             " at offset " + std::to_string(result.offset)};
    }
    // Only direct children of the root count as style sheets; a Style without src is ignored here
    // and skipped when building.
    for (auto node : asset->_xml->document_element().children()) {
        if (node.type() == pugi::node_element && LocalName(node.name()) == "Style") {
            std::string src = node.attribute("src").as_string();
            if (!src.empty()) asset->_sheets.push_back(src);
        }
    }
    return asset;
}

// Skips the same nodes as CloneTree, so the result equals the count that CloneTree reports for a
// non-null parent.
std::size_t VisualTreeAsset::TopLevelCount() const {
    std::size_t n = 0;
    for (auto node : _xml->document_element().children()) {
        if (node.type() == pugi::node_element && LocalName(node.name()) != "Style") ++n;
    }
    return n;
}

void VisualTreeAsset::ApplyInlineStyle(Element& e, std::string_view style) {
    std::size_t start = 0;
    while (start < style.size()) {
        auto semi = style.find(';', start);
        // The last declaration needs no semicolon. Empty pieces, as in "color:red;;", have no
        // colon and are skipped.
        if (semi == std::string_view::npos) semi = style.size();
        auto decl = style.substr(start, semi - start);
        start = semi + 1;
        // Splits at the first colon, so the value may contain more of them.
        auto colon = decl.find(':');
        if (colon == std::string_view::npos) continue;
        auto prop = Trim(decl.substr(0, colon));
        auto value = Trim(decl.substr(colon + 1));
        if (prop.empty()) continue;
        if (prop == "background-image" && value.rfind("resource(", 0) == 0) {
            // 9 is the length of "resource(" and 10 adds the closing bracket: resource('a/b') has
            // 15 characters, so 5 are taken from position 9, 'a/b' with its quotes, and the next
            // step strips these to a/b.
            auto inner = value.substr(9, value.size() - 10);
            if (!inner.empty() && (inner.front() == '\'' || inner.front() == '"')) inner = inner.substr(1, inner.size() - 2);
            if (!e.SetBackgroundImage(inner)) Log::Warning("layout image " + inner + " not found");
            continue;
        }
        e.SetStyle(prop, value);
    }
}

std::shared_ptr<Element> VisualTreeAsset::Build(const pugi::xml_node& node) const {
    std::string tag = LocalName(node.name());
    auto e = CreateElement(tag);
    if (!e) {
        Log::Warning("layout " + _name + ": unknown element kind " + tag + ", using VisualElement");
        e = std::make_shared<Element>();
    }
    // Attributes are applied in the order they stand in the XML; those without a case of their own
    // are passed on through SetAttribute. The value is set without notifying, so building a tree
    // doesn't look like user input.
    for (auto attr : node.attributes()) {
        std::string key = attr.name();
        std::string value = attr.value();
        if (key == "name") e->SetName(value);
        else if (key == "class") {
            std::istringstream in(value);
            std::string cls;
            while (in >> cls) e->AddToClassList(cls);
        } else if (key == "style") ApplyInlineStyle(*e, value);
        else if (key == "text") e->SetText(value);
        else if (key == "view-data-key") e->SetViewDataKey(value);
        else if (key == "value") e->SetValueWithoutNotify(value);
        else if (key == "enabled") e->SetEnabled(value != "false");
        else if (key == "reversed") {
            // Has an effect on a ScrollView only; on other kinds the attribute is dropped.
            if (auto* sv = dynamic_cast<ScrollView*>(e.get())) sv->SetReversed(value == "true");
        } else if (key.rfind("xmlns", 0) == 0) continue;
        else e->SetAttribute(key, value);
    }
    for (auto child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (LocalName(child.name()) == "Style") continue;
        e->Add(Build(child));
    }
    return e;
}

void VisualTreeAsset::CloneTree(Element* parent, int& firstIndex, int& count) const {
    // Tells the caller where the new elements begin: with 2 children already there and 3 in the
    // layout, firstIndex is 2 and count is 3, so they sit at 2 to 4. A null parent gives 0 and 0.
    firstIndex = parent ? static_cast<int>(parent->ChildCount()) : 0;
    count = 0;
    if (!parent) return;
    // Style sheets belong to the document, so they are added only if the parent is already in one.
    if (auto* doc = parent->GetDocument()) {
        for (auto& s : _sheets) doc->AddStyleSheet(s);
    }
    for (auto node : _xml->document_element().children()) {
        if (node.type() != pugi::node_element || LocalName(node.name()) == "Style") continue;
        parent->Add(Build(node));
        ++count;
    }
}

// The container is new, so the index and count are of no use here and are discarded.
std::shared_ptr<TemplateContainer> VisualTreeAsset::Instantiate() const {
    auto container = std::make_shared<TemplateContainer>();
    int first = 0, count = 0;
    CloneTree(container.get(), first, count);
    return container;
}

} // namespace parlivo::platform::ui
