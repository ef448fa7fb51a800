#pragma once
// Places for replies that stream until their client leaves (event streams): each keeps a
// connection open with no deadline and out of reach of shedding, so the server gives out only
// as many as its descriptors allow. What the web front asks the server's admission for.
#include <optional>
#include <utility>

namespace korvel::http {

class StreamPlaces {
public:
    // One open stream's place; given back when it goes. Move-only.
    class Place {
    public:
        Place(Place&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (owner_) owner_->give_back();
        }

    private:
        friend class StreamPlaces;
        explicit Place(StreamPlaces& owner) : owner_(&owner) {}
        StreamPlaces* owner_;
    };

    // A place for one more stream, or none while every place is taken. Thread-safe.
    virtual std::optional<Place> open() = 0;

protected:
    ~StreamPlaces() = default;
    Place place() { return Place(*this); }
    virtual void give_back() = 0;
};

}  // namespace korvel::http
