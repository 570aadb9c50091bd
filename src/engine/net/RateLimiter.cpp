/*
 * Shares the upload rate among members in a circular list, where last_ is the tail and
 * last_->next_upload has the next turn. queue adds a member, and try_send hands out slices while
 * offset_amount_, the debt in bytes, is not positive, then schedules itself for when the debt is
 * paid off. A ring with members therefore has a try_send pending between turns. Exempt members
 * bypass ring and debt through send_exempt.
 */
#include "engine/net/RateLimiter.h"

#include "engine/common/bttime.h"

#include <algorithm>
#include <utility>

namespace qfdl {
namespace {

constexpr std::int64_t kMaxUnitSize = 17000;
constexpr double kUnlimitedKilobytes = 1e10;

// Stands in for a closed connection until the next try_send unlinks it.
class Dummy final : public UploadRingMember {
public:
    // Zero bytes is what makes try_send unlink it at its turn.
    std::int64_t send_partial(std::int64_t) override { return 0; }
    // False, so that a later clean_closed does not replace the placeholder again.
    bool closed() const override { return false; }
    bool is_flushed() const override { return true; }
    void report_upload_failure(std::exception_ptr) override {}
};

std::shared_ptr<UploadRingMember> placeholder_for(UploadRingMember& closed) {
    auto dummy = std::make_shared<Dummy>();
    dummy->next_upload = std::exchange(closed.next_upload, nullptr);
    return dummy;
}

}  // namespace

RateLimiter::RateLimiter(Scheduler scheduler) : scheduler_(std::move(scheduler)), lasttime_(bttime()) {}

RateLimiter::~RateLimiter() {
    // The ring links members in a cycle of shared references: cut it.
    if (last_) {
        // Links are released one at a time, so a long ring is not destroyed by deep recursion.
        auto member = std::exchange(last_->next_upload, nullptr);
        while (member) {
            member = std::exchange(member->next_upload, nullptr);
        }
    }
}

void RateLimiter::set_parameters(std::int64_t rate, std::int64_t unitsize) {
    double kilobytes = static_cast<double>(rate);
    if (rate == 0) {
        kilobytes = kUnlimitedKilobytes;
        unitsize = kMaxUnitSize;
    }
    // Bytes per second: a rate of 20 gives 20480.
    upload_rate_ = kilobytes * 1024;
    unitsize_ = std::min(unitsize, kMaxUnitSize);
    lasttime_ = bttime();
    offset_amount_ = 0;
}

void RateLimiter::queue(std::shared_ptr<UploadRingMember> member) {
    if (member->exempt_from_limit()) {
        send_exempt(member);
        return;
    }
    if (!last_) {
        last_ = member;
        member->next_upload = member;
        try_send(true);
        return;
    }
    // The member must not be in the ring already, as this overwrites its link. With tail T and
    // head H, N becomes T to N to H and is served last.
    member->next_upload = last_->next_upload;
    last_->next_upload = member;
    last_ = std::move(member);
}

void RateLimiter::send_exempt(const std::shared_ptr<UploadRingMember>& member) {
    for (int unit = 0; unit < exempt_units_per_turn; ++unit) {
        std::int64_t bytes = 0;
        try {
            bytes = member->send_partial(kMaxUnitSize);
        } catch (...) {
            member->report_upload_failure(std::current_exception());
            return;
        }
        if (bytes == 0 || !member->is_flushed()) return;
    }
    // The socket still takes more: carry on after the loop's other work.
    std::weak_ptr<UploadRingMember> later = member;
    scheduler_.schedule(
        [this, later] {
            if (auto m = later.lock(); m && !m->closed()) send_exempt(m);
        },
        0, exempt_sends_);
}

void RateLimiter::try_send(bool check_time) {
    if (!last_) {
        return;
    }
    const double now = bttime();
    offset_amount_ -= (now - lasttime_) * upload_rate_;
    lasttime_ = now;
    if (check_time) {
        // Credit built up while the ring was empty is discarded, so a new upload cannot burst.
        // Scheduled turns keep theirs, to make up for a late timer.
        offset_amount_ = std::max(offset_amount_, 0.0);
    }
    auto cur = last_->next_upload;
    // Takes `cur` out of the ring; false when that emptied it.
    const auto unlink_cur = [&] {
        if (cur == last_) {
            cur->next_upload.reset();
            last_.reset();
            return false;
        }
        last_->next_upload = std::exchange(cur->next_upload, nullptr);
        cur = last_->next_upload;
        return true;
    };
    while (offset_amount_ <= 0) {
        if (cur->exempt_from_limit()) {
            // Found to be on the LAN while it waited in the ring.
            const auto exempt = cur;
            const bool more = unlink_cur();
            send_exempt(exempt);
            if (!more) return;
            continue;
        }
        std::int64_t bytes = 0;
        try {
            bytes = cur->send_partial(unitsize_);
        } catch (...) {
            cur->report_upload_failure(std::current_exception());
            // Reporting may lead to clean_closed, which puts a placeholder in this position;
            // reading the head again unlinks whichever member stands there now.
            cur = last_->next_upload;
            bytes = 0;
        }
        offset_amount_ += static_cast<double>(bytes);
        if (bytes == 0 || !cur->is_flushed()) {
            if (!unlink_cur()) return;
        } else {
            // The member just served becomes the tail, which gives round-robin turns.
            last_ = cur;
            cur = cur->next_upload;
        }
    }
    // The debt is positive here: 1024 bytes at 10240 per second wait 0.1 seconds.
    scheduler_.schedule([this] { try_send(); }, offset_amount_ / upload_rate_, sends_);
}

void RateLimiter::clean_closed() {
    if (!last_) {
        return;
    }
    // The old tail marks the end of the walk even after last_ has become its placeholder; the
    // final link then closes the ring on last_.
    const auto start = last_;
    if (start->closed()) {
        last_ = placeholder_for(*start);
    }
    auto member = last_;
    for (;;) {
        auto successor = member->next_upload;
        if (successor == start) {
            member->next_upload = last_;
            break;
        }
        if (successor->closed()) {
            successor = placeholder_for(*successor);
            member->next_upload = successor;
        }
        member = successor;
    }
}

}  // namespace qfdl
