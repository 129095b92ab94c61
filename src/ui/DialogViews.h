#pragma once
#include "ui/UIView.h"

namespace parlivo::ui {

// The confirm dialog: a title, a text and the option record's buttons in order.
class ConfirmDialogView : public UIView {
public:
    void OnCreate() override;
};

// The grid pop-up: a title, a close action and icon items.
class ConfirmPopGridView : public UIView {
public:
    void OnCreate() override;
};

} // namespace parlivo::ui
