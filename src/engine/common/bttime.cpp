/*
 * Answers each clock read from the installed source, or from the steady clock when none is
 * installed.
 */
#include "engine/common/bttime.h"

#include <chrono>

namespace qfdl {
namespace {

double steady_seconds() {
    static const auto origin = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
}

std::function<double()>& clock_source() {
    static std::function<double()> source;
    return source;
}

}  // namespace

double bttime() {
    const auto& source = clock_source();
    return source ? source() : steady_seconds();
}

void set_bttime_source(std::function<double()> source) { clock_source() = std::move(source); }

ManualClock::ManualClock(double start) : now_(start) {
    // The source holds this object's address, so the object must not move while installed; the
    // destructor takes the source out.
    set_bttime_source([this] { return now_; });
}

ManualClock::~ManualClock() { set_bttime_source({}); }

}  // namespace qfdl
