/*
 * Answers every signature question with Unavailable and a fixed reason, without looking at the
 * path or opening the file.
 */
#include "platform/code_signature.h"

namespace qfdl::platform {
namespace {

class NoSignatures final : public SignatureVerifier {
public:
    SignatureCheck verify(const std::string&) const override {
        return {SignatureCheck::Status::Unavailable, {}, "this system has no code signatures to check"};
    }
};

}  // namespace

std::unique_ptr<SignatureVerifier> system_signature_verifier() { return std::make_unique<NoSignatures>(); }

}  // namespace qfdl::platform
