#pragma once
// The page's dialog facility: message boxes and file dialogs, shown modal
// over the calling window without blocking the event loop; the answer is
// sent when the user closes the dialog. Main thread only.

#include "shell/facility.h"

#include <string>

namespace shell {

class DialogFacility : public Facility {
public:
    std::string name() const override { return "dialog"; }
    bool handle(std::string_view operation, InvokeRequest& request) override;

private:
    void message(InvokeRequest& request);
    void file(InvokeRequest& request, bool save);
};

}  // namespace shell
