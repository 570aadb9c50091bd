#pragma once
// The host's side of C_debug: stores what the dialog needs in the shared
// values and posts the dialog a message; display also answers the user's
// cancel back to the engine.

#include "entry/C_debug.h"
#include "host/HostValues.h"
#include "host/MainWindow.h"

namespace qfdl {

class HostCallbacks final : public C_debug {
public:
    HostCallbacks(HostValues& values, MainWindow& mainWindow) : values_(values), mainWindow_(mainWindow) {}

    void output(const std::string& text) override;
    void active(std::int64_t size) override;
    void finish() override;
    void error(const std::string& text) override;
    bool display(std::int64_t done, const Dict& statistics) override;

private:
    HostValues& values_;
    MainWindow& mainWindow_;
};

}  // namespace qfdl
