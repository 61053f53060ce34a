// DNS-SD publishing through the Avahi daemon. The client runs on Avahi's
// own poll thread; every call into it holds that thread's lock.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <mutex>

#include "platform/DnsSdPublisher.h"

namespace talvo {

namespace {

// Callers' threads take `mutex_` to serialise publish and withdraw with each other, and the Avahi
// poll lock to serialise against callbacks on Avahi's thread. The connection is made lazily on the
// first publish and kept until destruction.
class AvahiDnsSdPublisher final : public DnsSdPublisher {
 public:
  // The poll thread is stopped first so that no callback runs while the group and client are
  // freed; the group goes before the client that owns it.
  ~AvahiDnsSdPublisher() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (group_) avahi_entry_group_free(group_);
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
    if (name_) avahi_free(name_);
  }

  // Returns Avahi's error text, or nullopt on success. Calling it again replaces the earlier
  // registration with the new type and port.
  std::optional<std::string> publish(const std::string& type, std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    if (auto failure = connect()) return failure;
    avahi_threaded_poll_lock(poll_);
    type_ = type;
    // Avahi names types without the final dot.
    if (!type_.empty() && type_.back() == '.') type_.pop_back();
    port_ = port;
    // The name is kept across publishes, so an alternative taken after a collision stays in use.
    if (!name_) name_ = avahi_strdup(avahi_client_get_host_name(client_));
    const int result = addService();
    avahi_threaded_poll_unlock(poll_);
    if (result < 0) return std::string(avahi_strerror(result));
    return std::nullopt;
  }

  // Leaves the connection open. A zero port tells groupChanged not to republish after a collision.
  void withdraw() override {
    std::lock_guard lock(mutex_);
    if (!poll_) return;
    avahi_threaded_poll_lock(poll_);
    if (group_) avahi_entry_group_reset(group_);
    port_ = 0;
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  // When the client cannot be created, poll_ is kept and the next publish tries again.
  std::optional<std::string> connect() {
    if (client_) return std::nullopt;
    if (!poll_) poll_ = avahi_threaded_poll_new();
    if (!poll_) return std::string("cannot start the Avahi poll thread");
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &clientChanged, this, &error);
    if (!client_) return std::string(avahi_strerror(error));
    if (avahi_threaded_poll_start(poll_) < 0) return std::string("cannot start the Avahi poll thread");
    return std::nullopt;
  }

  // Holds the poll lock.
  int addService() {
    if (!group_) group_ = avahi_entry_group_new(client_, &groupChanged, this);
    if (!group_) return avahi_client_errno(client_);
    // The group is reused, and the reset keeps a repeated publish from adding a second service.
    avahi_entry_group_reset(group_);
    int result = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_,
                                               type_.c_str(), nullptr, nullptr, port_, nullptr);
    if (result >= 0) result = avahi_entry_group_commit(group_);
    return result;
  }

  static void clientChanged(AvahiClient*, AvahiClientState, void*) {}

  // On Avahi's thread, with the poll lock held.
  static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<AvahiDnsSdPublisher*>(context);
    // A collision matters only while a service is published, which a non-zero port marks.
    if (state != AVAHI_ENTRY_GROUP_COLLISION || self->port_ == 0) return;
    // Another computer of the same name: take the next alternative name.
    char* next = avahi_alternative_service_name(self->name_);
    avahi_free(self->name_);
    self->name_ = next;
    // Reuses the callback's group so that addService registers into it.
    self->group_ = group;
    self->addService();
  }

  std::mutex mutex_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  char* name_ = nullptr;
  std::string type_;
  std::uint16_t port_ = 0;
};

}  // namespace

std::unique_ptr<DnsSdPublisher> makeAvahiPublisher() { return std::make_unique<AvahiDnsSdPublisher>(); }

}  // namespace talvo
