#include "host/MainWindow.h"

namespace qfdl {

void MainWindow::Set(MessageTarget& window)
{
    std::lock_guard lock(mutex_);
    window_ = &window;
}

void MainWindow::Clear()
{
    std::lock_guard lock(mutex_);
    window_ = nullptr;
}

bool MainWindow::Exists() const
{
    std::lock_guard lock(mutex_);
    return window_ != nullptr;
}

bool MainWindow::Post(HostMessage message)
{
    std::lock_guard lock(mutex_);
    if (window_ == nullptr)
        return false;
    window_->Post(std::move(message));
    return true;
}

}  // namespace qfdl
