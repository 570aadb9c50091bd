/*
 * Hashes through one CNG hash object per instance, created from a provider handle that the process
 * opens on first use. Bytes go in by update(), in order, and digest() finishes the hash object,
 * which then takes no more data.
 */
#include "platform/sha1.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <stdexcept>

namespace qfdl::platform {
namespace {

// Success and informational codes are zero or positive; warnings and errors are negative.
bool ok(NTSTATUS status) { return status >= 0; }

// One provider for the process; CNG allows sharing it between threads.
BCRYPT_ALG_HANDLE sha1_provider() {
    // If the open throws, the static stays uninitialised and the next call tries again.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!ok(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
            throw std::runtime_error("SHA-1 is not available");
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha1::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
    if (!ok(BCryptCreateHash(sha1_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("SHA-1 is not available");
}

Sha1::~Sha1() {
    if (state_->hash) BCryptDestroyHash(state_->hash);
}

void Sha1::update(std::string_view data) {
    // CNG takes at most 4 GiB - 1 per call.
    while (!data.empty()) {
        // With a 64-bit size, a 5 GiB view goes in as 4294967295 bytes and then 1073741825.
        const ULONG part = data.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(data.size());
        auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
        if (!ok(BCryptHashData(state_->hash, bytes, part, 0))) throw std::runtime_error("SHA-1 update failed");
        data.remove_prefix(part);
    }
}

std::string Sha1::digest() {
    std::string out(20, '\0');
    if (!ok(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(out.data()), 20, 0)))
        throw std::runtime_error("SHA-1 final failed");
    return out;
}

std::string sha1(std::string_view data) {
    Sha1 hash;
    hash.update(data);
    return hash.digest();
}

}  // namespace qfdl::platform
