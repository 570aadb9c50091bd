#pragma once
// SHA-1 digests (infohashes, piece verification).

#include <memory>
#include <string>
#include <string_view>

namespace qfdl::platform {

// The 20-byte digest of `data`.
std::string sha1(std::string_view data);

// An incremental digest for data that arrives in parts.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(std::string_view data);
    // The 20-byte digest of everything given so far; the object is then spent.
    std::string digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qfdl::platform
