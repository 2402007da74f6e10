#pragma once

#include <cstdint>
#include <memory>

typedef struct _SoupServerMessage SoupServerMessage;

namespace odb::platform::headless {

// The bytes of request bodies the bridge holds at once, over every
// connection. A request claims its body's bytes before they are read (or as
// they arrive, for a body of unknown length) and gives them back when its
// message is freed; a claim that would pass the bound is refused, and the
// request is answered 503. Main thread only.
class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t bound);

    // Adds `bytes` to what `message` holds; false (and nothing claimed) when
    // the bound would be passed.
    bool claim(SoupServerMessage* message, std::uint64_t bytes);
    std::uint64_t held() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace odb::platform::headless
