#pragma once
// Buffers for pieces on their way from a fetch thread to the loop thread. A
// fixed number circulate: the fetch thread waits for one to come back before
// it takes in more, which bounds the memory a transfer holds however long it
// runs and lets the connection wait while the loop catches up. A buffer goes
// back (with its capacity, so it is not faulted in again) when its lease ends,
// on whatever thread that is. Safe to use from several threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qfdl {

class PieceBuffers : public std::enable_shared_from_this<PieceBuffers> {
public:
    // The holder of one buffer until it is destroyed.
    class Lease {
    public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept;
        ~Lease();
        std::string& bytes() { return bytes_; }
        const std::string& bytes() const { return bytes_; }

    private:
        friend class PieceBuffers;
        Lease(std::shared_ptr<PieceBuffers> pool, std::string bytes);
        void give_back();

        std::shared_ptr<PieceBuffers> pool_;
        std::string bytes_;
    };

    static std::shared_ptr<PieceBuffers> create(std::size_t count);

    // How many buffers circulate.
    std::size_t count() const { return count_; }

    // An empty buffer; waits while all are out. Absent once `cancel` is set.
    std::optional<Lease> take(const std::atomic<bool>& cancel);

private:
    explicit PieceBuffers(std::size_t count) : count_(count) {}
    void put_back(std::string bytes);

    const std::size_t count_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::size_t out_ = 0;
    std::vector<std::string> free_;
};

}  // namespace qfdl
