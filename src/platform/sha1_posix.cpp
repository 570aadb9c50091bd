/*
 * Runs each hash on an OpenSSL digest context owned by the object: the constructor readies it,
 * update() may follow many times, and digest() finalises it once, after which it takes no more
 * data.
 */
#include "platform/sha1.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qfdl::platform {

struct Sha1::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(state_->ctx);
        throw std::runtime_error("SHA-1 is not available");
    }
}

Sha1::~Sha1() { EVP_MD_CTX_free(state_->ctx); }

void Sha1::update(std::string_view data) {
    if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) throw std::runtime_error("SHA-1 update failed");
}

std::string Sha1::digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out, &size) != 1) throw std::runtime_error("SHA-1 final failed");
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string sha1(std::string_view data) {
    Sha1 hash;
    hash.update(data);
    return hash.digest();
}

}  // namespace qfdl::platform
