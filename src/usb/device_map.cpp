#include "usb/device_map.hpp"

#include <algorithm>
#include <cassert>

namespace korvel::usb {

Turn& Turn::operator=(Turn other) noexcept {
    std::swap(map_, other.map_);
    std::swap(path_, other.path_);
    std::swap(holder_, other.holder_);
    return *this;
}

Turn::~Turn() {
    if (auto map = map_.lock()) map->pass_on(path_, std::move(holder_));
}

TakenBy Turn::give_up() && {
    auto [tx, rx] = sync::make_one_shot<std::monostate>();
    Turn gone = std::move(*this);
    gone.holder_ = std::move(tx);
    return std::move(rx);
}

void Turn::taken() {
    if (holder_) (void)std::move(*std::exchange(holder_, std::nullopt)).send(std::monostate{});
}

Place::~Place() {
    if (auto map = map_.lock()) map->give_up(path_, id_);
}

Watch::~Watch() {
    if (auto map = map_.lock()) map->unwatch(id_);
}

// Each member that wakes watches declares `woken` before it takes the lock, so that they are
// woken once the lock has been let go.

DeviceMap::Update DeviceMap::update(const std::vector<Found>& wallets) {
    Watchers woken;
    Update update;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) {
        auto same = [&](const Found& wallet) {
            return wallet.path == entry.first && wallet.serial_number == entry.second.found.serial_number;
        };
        if (std::any_of(wallets.begin(), wallets.end(), same)) return false;
        update.gone.push_back(entry.first);
        return true;
    });
    for (const auto& wallet : wallets) {
        if (entries_.contains(wallet.path)) continue;
        entries_.emplace(wallet.path, DeviceEntry{wallet, std::nullopt, std::nullopt});
        update.found.push_back(wallet.path);
    }
    if (!update.found.empty() || !update.gone.empty()) woken = changed();
    update.count = entries_.size();
    return update;
}

Snapshot DeviceMap::snapshot() {
    std::lock_guard lock(mutex_);
    return snapshot_locked();
}

std::size_t DeviceMap::count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void DeviceMap::set_presence(Presence presence) {
    Watchers woken;
    std::lock_guard lock(mutex_);
    if (presence_ == presence) return;
    presence_ = presence;
    woken = changed();
}

std::variant<Snapshot, Watch> DeviceMap::watch(std::uint64_t version) {
    auto [tx, rx] = sync::make_one_shot<std::monostate>();
    std::lock_guard lock(mutex_);
    if (version == version_) {
        const auto id = next_id_++;
        watchers_.emplace(id, std::move(tx));
        return Watch(weak_from_this(), id, std::move(rx));
    }
    return snapshot_locked();
}

std::optional<DeviceMap::Claim> DeviceMap::claim(const std::string& path) {
    auto [tx, rx] = sync::make_one_shot<Turn>();
    // The older takeover's place, dropped once the lock is released: that answers it.
    std::optional<sync::OneShotSender<Turn>> superseded;
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(path);
    if (entry == entries_.end()) return std::nullopt;
    // Only one claim gets the channel: if B takes over from A and C then claims, C finds none
    // here, as B already has it.
    auto holder = std::exchange(entry->second.release_channel, std::nullopt);
    auto [slot, free] = turns_.try_emplace(path);
    if (free) return Claim{Turn(weak_from_this(), path), std::move(holder)};
    // Only the newest takeover waits: it takes the older one's place.
    if (slot->second.waiting) superseded = std::move(slot->second.waiting->second);
    // The id tells places on one path apart: when place 5 is superseded by place 6, the late
    // give_up for 5 must not remove 6.
    const auto id = next_id_++;
    slot->second.waiting.emplace(id, std::move(tx));
    return Claim{Place(weak_from_this(), path, id, std::move(rx)), std::move(holder)};
}

std::optional<Acquisition> DeviceMap::record(const Turn& turn, sync::OneShotSender<ReleaseRequest> release) {
    Watchers woken;
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(turn.path_);
    if (entry == entries_.end()) return NotRegistered{};  // unplugged while it was opened
    auto& slot = turns_.at(turn.path_);
    const bool had_error = std::exchange(entry->second.open_error, std::nullopt).has_value();  // it opened
    if (slot.waiting) {
        if (had_error) woken = changed();
        return Superseded{};
    }
    entry->second.release_channel = std::move(release);
    slot.session = next_session_++;
    woken = changed();
    return std::nullopt;
}

void DeviceMap::open_failed(Turn turn, std::string error) {
    std::optional<sync::OneShotSender<Turn>> next;
    {
        Watchers woken;
        std::lock_guard lock(mutex_);
        bool freed = false;
        next = let_go(turn.path_, freed);
        turn.map_.reset();  // let go here, in the same change
        auto entry = entries_.find(turn.path_);
        const bool noted = entry != entries_.end() && entry->second.open_error != error;
        if (noted) entry->second.open_error = std::move(error);
        if (freed || noted) woken = changed();
    }
    // As pass_on: the displaced holder's ear goes on with the turn, or is dropped with it.
    if (next) (void)std::move(*next).send(Turn(weak_from_this(), turn.path_, std::move(turn.holder_)));
}

void DeviceMap::pass_on(const std::string& path, Turn::Taker holder) {
    std::optional<sync::OneShotSender<Turn>> next;
    {
        Watchers woken;
        std::lock_guard lock(mutex_);
        bool freed = false;
        next = let_go(path, freed);
        if (freed) woken = changed();
    }
    // Session and all, the turn goes to the takeover that waited. If that one has just gone,
    // the turn comes back with the refused send and is let go once more. A turn that goes free
    // drops the displaced holder's ear: no taker got the wallet.
    if (next) (void)std::move(*next).send(Turn(weak_from_this(), path, std::move(holder)));
}

std::optional<sync::OneShotSender<Turn>> DeviceMap::let_go(const std::string& path, bool& freed) {
    auto slot = turns_.find(path);
    assert(slot != turns_.end());  // a turn's slot goes only with its last turn
    if (slot->second.waiting) {
        auto next = std::move(slot->second.waiting->second);
        slot->second.waiting.reset();
        return next;
    }
    freed = slot->second.session && entries_.contains(path);
    turns_.erase(slot);
    return std::nullopt;
}

void DeviceMap::give_up(const std::string& path, std::uint64_t id) {
    std::optional<sync::OneShotSender<Turn>> place;
    std::lock_guard lock(mutex_);
    auto slot = turns_.find(path);
    if (slot == turns_.end() || !slot->second.waiting || slot->second.waiting->first != id) return;
    place = std::move(slot->second.waiting->second);
    slot->second.waiting.reset();
}

void DeviceMap::unwatch(std::uint64_t id) {
    std::optional<sync::OneShotSender<std::monostate>> watcher;
    std::lock_guard lock(mutex_);
    auto found = watchers_.find(id);
    // A change has already taken this watch out of the map.
    if (found == watchers_.end()) return;
    watcher = std::move(found->second);
    watchers_.erase(found);
}

DeviceMap::Watchers DeviceMap::changed() {
    ++version_;
    return std::exchange(watchers_, {});
}

Snapshot DeviceMap::snapshot_locked() const {
    Snapshot snapshot{version_, {}, presence_};
    snapshot.wallets.reserve(entries_.size());
    for (const auto& [path, entry] : entries_) {
        Wallet wallet = entry.found;
        wallet.open_error = entry.open_error;
        if (auto slot = turns_.find(path); slot != turns_.end()) wallet.session = slot->second.session;
        snapshot.wallets.push_back(std::move(wallet));
    }
    return snapshot;
}

}  // namespace korvel::usb
