#pragma once
// What the registry shares between tasks, behind one plain lock that is never held across a
// wait: the device map, each path's turn to have its device open and who holds it, and the
// watch on changes. Its snapshots are the device directory.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sync/one_shot.hpp"
#include "usb/acquisition.hpp"
#include "usb/directory.hpp"

namespace korvel::usb {

class DeviceMap;

// Heard by a holder that gave its wallet up to a takeover: a value once a taker has the
// wallet, none once the turn has gone free without any taker getting it.
using TakenBy = sync::OneShotReceiver<std::monostate>;

// A path's turn: whoever holds it may have the device at that path open. An acquisition holds
// it from before its open, then its device loop, until that loop has closed the device.
// Letting it go hands it to the takeover that waits for it, if there is one.
class Turn {
public:
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn other) noexcept;
    ~Turn();

    // Lets the turn go to the takeover that asked for the wallet; what the result hears says
    // whether a taker (that one, or a newer one it went on to) got the wallet.
    TakenBy give_up() &&;

    // This turn's acquisition has the wallet now: the holder it displaced hears so.
    void taken();

private:
    friend class DeviceMap;
    using Taker = std::optional<sync::OneShotSender<std::monostate>>;
    Turn(std::weak_ptr<DeviceMap> map, std::string path, Taker holder = std::nullopt)
        : map_(std::move(map)), path_(std::move(path)), holder_(std::move(holder)) {}

    std::weak_ptr<DeviceMap> map_;  // empty once moved from
    std::string path_;
    Taker holder_;  // the displaced holder's ear, passed on with the turn until a taker has the wallet
};

// A takeover's place in line for a path's turn; dropping it gives the place up at once.
class Place {
public:
    Place(Place&& other) noexcept = default;
    ~Place();

    // The turn, or none once a newer takeover has taken the place.
    boost::asio::awaitable<std::optional<Turn>> turn() { return turn_.receive(); }

private:
    friend class DeviceMap;
    Place(std::weak_ptr<DeviceMap> map, std::string path, std::uint64_t id, sync::OneShotReceiver<Turn> turn)
        : map_(std::move(map)), path_(std::move(path)), id_(id), turn_(std::move(turn)) {}

    std::weak_ptr<DeviceMap> map_;
    std::string path_;
    std::uint64_t id_;
    sync::OneShotReceiver<Turn> turn_;
};

// A wait for the next change; dropping it withdraws it.
class Watch {
public:
    Watch(Watch&& other) noexcept = default;
    ~Watch();

    // Completes at the next change.
    boost::asio::awaitable<void> changed() { (void)co_await changed_.receive(); }

private:
    friend class DeviceMap;
    Watch(std::weak_ptr<DeviceMap> map, std::uint64_t id, sync::OneShotReceiver<std::monostate> changed)
        : map_(std::move(map)), id_(id), changed_(std::move(changed)) {}

    std::weak_ptr<DeviceMap> map_;
    std::uint64_t id_;
    sync::OneShotReceiver<std::monostate> changed_;
};

class DeviceMap : public std::enable_shared_from_this<DeviceMap> {
public:
    // A wallet that an enumeration accepted: a Wallet without holder state.
    using Found = Wallet;
    // What an update changed, and how many wallets there are now.
    struct Update {
        std::vector<std::string> found;
        std::vector<std::string> gone;
        std::size_t count = 0;
    };
    // Brings the map in step with one enumeration. A dropped entry ends the release channel it
    // holds, and with it that device loop. A path whose serial number has changed holds
    // another wallet now: its entry is dropped and a new one found.
    Update update(const std::vector<Found>& wallets);

    Snapshot snapshot();
    std::size_t count();
    void set_presence(Presence presence);

    // The directory, if its version is not `version` now; otherwise a watch that the next
    // change ends.
    std::variant<Snapshot, Watch> watch(std::uint64_t version);

    // What an acquisition of a registered path starts with.
    struct Claim {
        // The path's turn if it was free; else a place in line for it.
        std::variant<Turn, Place> turn;
        // The release channel of the loop that holds the wallet, taken out of the entry: the
        // acquisition asks that loop to give the wallet up.
        std::optional<sync::OneShotSender<ReleaseRequest>> holder;
    };
    std::optional<Claim> claim(const std::string& path);

    // Records the release channel of the device loop about to start with `turn`, under a new
    // session. Refused, with the acquisition's outcome, when the entry has gone or a newer
    // takeover waits meanwhile.
    std::optional<Acquisition> record(const Turn& turn, sync::OneShotSender<ReleaseRequest> release);

    // The open that `turn` was for failed with `error`: kept for the directory, and the turn
    // let go in the same change.
    void open_failed(Turn turn, std::string error);

private:
    friend class Turn;
    friend class Place;
    friend class Watch;

    // Wakes every watch when dropped; dropped once the lock is let go.
    using Watchers = std::unordered_map<std::uint64_t, sync::OneShotSender<std::monostate>>;

    struct DeviceEntry {
        Found found;  // as the scan that added the entry saw it; never updated
        std::optional<std::string> open_error;
        // Absent: the device is free (or a takeover has just asked its holder to give it up).
        // Present: the release channel of the device loop that the latest acquisition started.
        std::optional<sync::OneShotSender<ReleaseRequest>> release_channel;
    };

    struct PathTurn {
        // The session of the device loop that holds it, kept when the turn goes on to a
        // takeover until that one's loop is recorded.
        std::optional<std::uint64_t> session;
        std::optional<std::pair<std::uint64_t, sync::OneShotSender<Turn>>> waiting;
    };

    void pass_on(const std::string& path, Turn::Taker holder);
    void give_up(const std::string& path, std::uint64_t id);
    void unwatch(std::uint64_t id);

    // With `mutex_` held.
    Watchers changed();
    // Lets the path's turn go: to the takeover that waits, returned, or else the path is free
    // (`freed` then says whether the directory changed).
    std::optional<sync::OneShotSender<Turn>> let_go(const std::string& path, bool& freed);
    Snapshot snapshot_locked() const;

    std::mutex mutex_;
    std::map<std::string, DeviceEntry> entries_;
    std::unordered_map<std::string, PathTurn> turns_;  // the paths whose turn is taken
    std::uint64_t version_ = 1;
    std::uint64_t next_id_ = 0;
    std::uint64_t next_session_ = 1;
    Presence presence_ = Presence::polling;
    Watchers watchers_;
};

}  // namespace korvel::usb
