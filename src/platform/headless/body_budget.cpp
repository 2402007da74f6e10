#include "platform/headless/body_budget.h"

#include <malloc.h>

#include <glib-object.h>
#include <libsoup/soup.h>

namespace odb::platform::headless {
namespace {

constexpr const char* kClaimKey = "odb-body-claim";
// Freed body bytes after which the allocator is asked to give memory back:
// a body arrives in many small chunks, and the heap keeps their pages
// otherwise.
constexpr std::uint64_t kTrimAfterBytes = 1024 * 1024;

}  // namespace

struct BodyBudget::State {
    std::uint64_t bound = 0;
    std::uint64_t held = 0;
    std::uint64_t freed_since_trim = 0;

    void give_back(std::uint64_t bytes) {
        held -= bytes;
        freed_since_trim += bytes;
        if (held == 0 && freed_since_trim >= kTrimAfterBytes) {
            freed_since_trim = 0;
            malloc_trim(0);
        }
    }
};

namespace {

// What one message holds; given back when the message is freed, with its body.
struct Claim {
    std::shared_ptr<BodyBudget::State> budget;
    std::uint64_t bytes = 0;
};

}  // namespace

BodyBudget::BodyBudget(std::uint64_t bound) : state_(std::make_shared<State>()) { state_->bound = bound; }

bool BodyBudget::claim(SoupServerMessage* message, std::uint64_t bytes) {
    if (bytes > state_->bound - state_->held)
        return false;
    auto* claim = static_cast<Claim*>(g_object_get_data(G_OBJECT(message), kClaimKey));
    if (!claim) {
        claim = new Claim{state_, 0};
        g_object_set_data_full(G_OBJECT(message), kClaimKey, claim, +[](gpointer data) {
            auto* ended = static_cast<Claim*>(data);
            ended->budget->give_back(ended->bytes);
            delete ended;
        });
    }
    claim->bytes += bytes;
    state_->held += bytes;
    return true;
}

std::uint64_t BodyBudget::held() const { return state_->held; }

}  // namespace odb::platform::headless
