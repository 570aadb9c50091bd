#pragma once
// The status map's view of a running torrent: reads the downloader, picker,
// choker and storage it is given. Loop thread only; everything given must
// outlive it.

#include "engine/torrent/DownloaderFeedback.h"

#include <string>
#include <vector>

namespace qfdl {

class Choker;
class Downloader;
class PiecePicker;
class Storage;
class StorageWrapper;

class TransferStatus final : public StatusSource {
public:
    TransferStatus(const Downloader& downloader, const PiecePicker& picker, const Choker& choker,
                   const StorageWrapper& storagewrapper, const Storage& storage, std::vector<std::string> files);

    std::vector<std::int64_t> download_pieces_lacking() const override;
    std::vector<std::int64_t> crosscount() const override;
    std::int64_t numpieces() const override;
    bool complete() const override;
    std::int64_t discarded_bytes() const override;
    Value bad_peers() const override;
    StorageCounters storage_counters() const override;
    std::vector<PeerStatus> choker_connections() const override;
    std::vector<FileStatus> files() const override;

private:
    const Downloader& downloader_;
    const PiecePicker& picker_;
    const Choker& choker_;
    const StorageWrapper& storagewrapper_;
    const Storage& storage_;
    std::vector<std::string> files_;
};

}  // namespace qfdl
