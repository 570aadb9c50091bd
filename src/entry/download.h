#pragma once
// The engine's entry, called once per run on the host's worker thread.

#include <string>

namespace qfdl {

// Fetches the metainfo at `url`, downloads into the file `file`, then seeds
// until C_debug::display answers true or the torrent fails; returns when the
// engine has stopped. `option` is an option text (option_text.h) of extra
// engine arguments; a malformed or empty one adds nothing. `pinned_infohash`
// (40 lower-case hex digits) makes it refuse any metainfo with another
// info-hash before a file is created or written; empty takes any. Failures up
// to the metainfo fetch and the pin are reported through the registered
// C_debug and the call returns; other failures leave it as exceptions.
void download(const std::string& url, const std::string& file, const std::string& option = "",
              const std::string& pinned_infohash = "");

// The entry's signature, for callers that receive the entry injected.
using DownloadFunction = void(const std::string& url, const std::string& file, const std::string& option,
                              const std::string& pinned_infohash);

}  // namespace qfdl
