#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "platform/ui/Element.h"

namespace pugi {
class xml_document;
class xml_node;
} // namespace pugi

namespace parlivo::platform::ui {

// A layout asset: an XML file under assets/UI (element kinds as tags with name, class,
// style, text, view-data-key and value attributes; <Style src="USS/..."/> names a sheet).
// Cloning appends a fresh subtree to a parent.
class VisualTreeAsset {
public:
    ~VisualTreeAsset();
    // Loads (and caches) the layout at a resource path ("UI/PopMessage"). NotFound when
    // there is no such layout, Invalid when it is not well-formed XML.
    static Result<std::shared_ptr<VisualTreeAsset>> Load(const std::string& resourcePath);
    static Result<std::shared_ptr<VisualTreeAsset>> Parse(std::string_view xml, std::string name);

    const std::string& Name() const { return _name; }
    const std::vector<std::string>& StyleSheets() const { return _sheets; }
    std::size_t TopLevelCount() const;

    // Appends a copy of every top-level element to parent, after its children; firstIndex
    // is the parent's index of the first added element and count how many were added.
    void CloneTree(Element* parent, int& firstIndex, int& count) const;
    // A container holding a fresh copy of the tree.
    std::shared_ptr<TemplateContainer> Instantiate() const;

    // Element kinds by tag. Custom kinds (LongPressButton) register their factory here.
    using Factory = std::function<std::shared_ptr<Element>()>;
    static void RegisterKind(const std::string& tag, Factory factory);
    static std::shared_ptr<Element> CreateElement(const std::string& tag);

    // "a: b; c: d" into an element's inline style (resource('Images/x') for images).
    static void ApplyInlineStyle(Element& e, std::string_view style);

private:
    VisualTreeAsset() = default;
    std::shared_ptr<Element> Build(const pugi::xml_node& node) const;

    std::string _name;
    std::unique_ptr<pugi::xml_document> _xml;
    std::vector<std::string> _sheets;
};

} // namespace parlivo::platform::ui
