#pragma once
// The checks around the downloaded installer: once it is complete, the mark
// that it came from the internet; and, when the build names the publisher's
// signer (QFDL_SIGNER), its signature before it is started. Without a named
// signer nothing is refused.

#include <functional>
#include <memory>
#include <string>

#include "platform/code_signature.h"

namespace qfdl {

class InstallerTrust {
public:
    // Writes the mark; false, with the error set, when it could not.
    using Mark = std::function<bool(const std::string& path, const std::string& sourceUrl, std::string& error)>;

    // Checks nothing and marks nothing.
    InstallerTrust() = default;
    InstallerTrust(std::shared_ptr<const platform::SignatureVerifier> verifier, std::string requiredSigner, Mark mark);
    // The system's signature check and mark.
    static InstallerTrust System(std::string requiredSigner);

    // A file system without streams cannot keep the mark; the download stays
    // usable, so a failure is not shown.
    void MarkDownloaded(const std::string& path, const std::string& sourceUrl) const;
    // Empty when `path` may be started; otherwise what to tell the player.
    std::string RefusalFor(const std::string& path) const;

private:
    std::shared_ptr<const platform::SignatureVerifier> verifier_;
    std::string requiredSigner_;
    Mark mark_;
};

}  // namespace qfdl
