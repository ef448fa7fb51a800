#include "usb/device_map.hpp"

#include <algorithm>
#include <cassert>

#include "usb/device_path.hpp"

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
    for (const auto& wallet : wallets) {
        if (entries_.contains(wallet.path)) continue;
        entries_.emplace(wallet.path, DeviceEntry{wallet.product, std::nullopt});
        update.found.push_back(wallet.path);
    }
    std::erase_if(entries_, [&](const auto& entry) {
        auto seen = [&](const Found& wallet) { return wallet.path == entry.first; };
        if (std::any_of(wallets.begin(), wallets.end(), seen)) return false;
        update.gone.push_back(entry.first);
        return true;
    });
    if (!update.found.empty() || !update.gone.empty()) woken = changed();
    update.count = entries_.size();
    return update;
}

std::vector<DeviceRecord> DeviceMap::records() {
    std::lock_guard lock(mutex_);
    std::vector<DeviceRecord> records;
    records.reserve(entries_.size());
    for (const auto& [path, entry] : entries_)
        records.push_back({{"path", percent_encode(path)}, {"product", entry.product}});
    return records;
}

std::size_t DeviceMap::count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::variant<DeviceSnapshot, Watch> DeviceMap::watch(std::uint64_t version) {
    auto [tx, rx] = sync::make_one_shot<std::monostate>();
    std::lock_guard lock(mutex_);
    if (version == version_) {
        const auto id = next_id_++;
        watchers_.emplace(id, std::move(tx));
        return Watch(weak_from_this(), id, std::move(rx));
    }
    DeviceSnapshot snapshot{version_, {}};
    snapshot.devices.reserve(entries_.size());
    for (const auto& [path, entry] : entries_)
        snapshot.devices.push_back({percent_encode(path), entry.product, held(path)});
    return snapshot;
}

std::optional<DeviceMap::Claim> DeviceMap::claim(const std::string& path) {
    auto [tx, rx] = sync::make_one_shot<Turn>();
    // The older takeover's place, dropped once the lock is released: that answers it.
    std::optional<sync::OneShotSender<Turn>> superseded;
    std::lock_guard lock(mutex_);
    auto entry = entries_.find(path);
    if (entry == entries_.end()) return std::nullopt;
    auto holder = std::exchange(entry->second.release_channel, std::nullopt);
    auto [slot, free] = turns_.try_emplace(path);
    if (free) return Claim{Turn(weak_from_this(), path), std::move(holder)};
    // Only the newest takeover waits: it takes the older one's place.
    if (slot->second.waiting) superseded = std::move(slot->second.waiting->second);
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
    if (slot.waiting) return Superseded{};
    entry->second.release_channel = std::move(release);
    if (!slot.held) {
        slot.held = true;
        woken = changed();
    }
    return std::nullopt;
}

void DeviceMap::pass_on(const std::string& path, Turn::Taker holder) {
    std::optional<sync::OneShotSender<Turn>> next;
    {
        Watchers woken;
        std::lock_guard lock(mutex_);
        auto slot = turns_.find(path);
        assert(slot != turns_.end());  // a turn's slot goes only with its last turn
        if (slot->second.waiting) {
            next = std::move(slot->second.waiting->second);
            slot->second.waiting.reset();
        } else {
            if (slot->second.held && entries_.contains(path)) woken = changed();
            turns_.erase(slot);
        }
    }
    // Held state and all, the turn goes to the takeover that waited. If that one has just
    // gone, the turn comes back with the refused send and is let go once more. A turn that
    // goes free drops the displaced holder's ear: no taker got the wallet.
    if (next) (void)std::move(*next).send(Turn(weak_from_this(), path, std::move(holder)));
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
    if (found == watchers_.end()) return;
    watcher = std::move(found->second);
    watchers_.erase(found);
}

DeviceMap::Watchers DeviceMap::changed() {
    ++version_;
    return std::exchange(watchers_, {});
}

bool DeviceMap::held(const std::string& path) const {
    auto slot = turns_.find(path);
    return slot != turns_.end() && slot->second.held;
}

}  // namespace korvel::usb
