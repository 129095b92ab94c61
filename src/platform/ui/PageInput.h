#pragma once
#include <string>

#include "platform/ui/PageMessage.h"

namespace parlivo::platform::ui {

class Document;

// Applies one page message to the live documents: screen and language from hello, input
// dispatched along the C++ tree, value changes, geometry, scroll offsets, visibility.
// The UI host and the test panel both come through here.
class PageInput {
public:
    // An Invalid error with a reason when the message names an element that does not exist.
    static Result<void> Apply(const PageMessage& m);
    static Element* FindElement(std::uint64_t id);
    static Document* FindDocument(std::uint64_t elementId);
};

} // namespace parlivo::platform::ui
