#pragma once
#include "ui/UIView.h"

namespace parlivo::screens {

// The Find tab is a static page; the Records and Settings tabs are RecordTabView and
// SettingsTabView.
class HomeFinderView : public ui::UIView {};

} // namespace parlivo::screens
