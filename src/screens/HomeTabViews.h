#pragma once
#include "ui/UIView.h"

namespace parlivo::screens {

// The Records and Settings tabs show their layouts until their components are attached;
// the Find tab is a static page.
class HomeRecordView : public ui::UIView {};
class HomeFinderView : public ui::UIView {};
class HomeSettingsView : public ui::UIView {};

} // namespace parlivo::screens
