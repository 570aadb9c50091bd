#pragma once
// Caps the upload rate of the whole process: connections with piece data wait
// in one ring and are served a unit each in turn while the byte budget lasts.
// Loop thread only.

#include "engine/common/Scheduler.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace qfdl {

// What the ring needs of a member. A member is in the ring exactly when its
// next_upload is set; the ring's references keep closed members valid.
class UploadRingMember {
public:
    virtual ~UploadRingMember() = default;
    // Writes up to `bytes` of piece data; returns the bytes written, 0 when
    // there is nothing to send.
    virtual std::int64_t send_partial(std::int64_t bytes) = 0;
    virtual bool closed() const = 0;
    // Whether the member's socket has nothing left to write.
    virtual bool is_flushed() const = 0;
    // Hands a failure of send_partial to the member's owner.
    virtual void report_upload_failure(std::exception_ptr failure) = 0;
    // Whether its bytes do not cross the player's line (a peer on the LAN):
    // it is sent to outside the budget. May change while it is in the ring.
    virtual bool exempt_from_limit() const { return false; }

    std::shared_ptr<UploadRingMember> next_upload;
};

class RateLimiter {
public:
    explicit RateLimiter(Scheduler scheduler);
    ~RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // `rate` in kilobytes per second (0 = no limit), `unitsize` in bytes.
    void set_parameters(std::int64_t rate, std::int64_t unitsize);
    // For a member not in the ring whose socket buffer is empty. An exempt
    // member is sent to at once while its socket takes the bytes, and stays
    // out of the ring: its owner queues it again when the socket has drained.
    void queue(std::shared_ptr<UploadRingMember> member);
    void try_send(bool check_time = false);
    // Replaces closed members by placeholders, so that the ring keeps no
    // connection of a stopped torrent.
    void clean_closed();

    double upload_rate() const { return upload_rate_; }
    std::int64_t unitsize() const { return unitsize_; }

private:
    // Units an exempt member sends in one go before the loop's other work.
    static constexpr int exempt_units_per_turn = 64;

    void send_exempt(const std::shared_ptr<UploadRingMember>& member);

    Scheduler scheduler_;
    TaskHandle sends_ = TaskHandle::open();
    TaskHandle exempt_sends_ = TaskHandle::open();
    std::shared_ptr<UploadRingMember> last_;
    double upload_rate_ = 1e10;
    std::int64_t unitsize_ = 10'000'000'000;
    double offset_amount_ = 0.0;
    double lasttime_ = 0.0;
};

}  // namespace qfdl
