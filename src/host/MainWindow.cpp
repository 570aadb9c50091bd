/*
 * Forwards messages to the current window under one mutex, held through its Post, so Clear waits
 * for a running delivery.
 */
#include "host/MainWindow.h"

namespace qfdl {

void MainWindow::Set(MessageTarget& window) {
    std::lock_guard lock(mutex_);
    window_ = &window;
}

void MainWindow::Clear() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
}

void MainWindow::Post(HostMessage message) {
    std::lock_guard lock(mutex_);
    if (window_ != nullptr) window_->Post(std::move(message));
}

}  // namespace qfdl
