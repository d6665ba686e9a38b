#include "advertise/Advertisement.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include "metrics/Counters.h"
#include "net/RetryBackoff.h"
#include "text/Utf8.h"

namespace halvetra {

namespace {

// Lives until the process exits; everything in it is touched only on the
// Avahi poll thread once that has started.
struct Registration {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;  // a failed one stays until the next attempt replaces it
  AvahiEntryGroup* group = nullptr;
  char* name = nullptr;  // the current instance name, renamed on conflicts
  std::string type;
  std::string domain;
  std::uint16_t port = 0;
  // The timer that makes the next client, whether it is set, and the waits
  // before the attempts: none for the first one, at the start or once a
  // running client failed, then the back-off's.
  AvahiTimeout* nextAttempt = nullptr;
  bool attemptPending = false;
  bool attemptAtOnce = true;
  RetryBackoff retries{kFirstClientRetryDelay, kMaxClientRetryDelay};
  bool running = false;  // whether the poll thread runs; read only by the thread that started it
};

Registration* registration = nullptr;  // reachable for as long as the process runs

void scheduleAttempt(Registration& r);

// Picks the daemon's next name for ours, e.g. "Name #2".
void rename(Registration& r) {
  count(Counter::DnssdRenames);
  char* next = avahi_alternative_service_name(r.name);
  avahi_free(r.name);
  r.name = next;
}

void entryGroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);

void addService(Registration& r, AvahiClient* client) {
  if (!r.group) r.group = avahi_entry_group_new(client, entryGroupChanged, &r);
  if (!r.group) return;
  const char* domain = r.domain.empty() ? nullptr : r.domain.c_str();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // No TXT strings, every interface and protocol, no flags: renaming stays allowed.
    int error = avahi_entry_group_add_service(r.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                              static_cast<AvahiPublishFlags>(0), r.name,
                                              r.type.c_str(), domain, nullptr, r.port, nullptr);
    if (error == AVAHI_ERR_COLLISION) {  // taken by another program on this host
      rename(r);
      continue;
    }
    if (error == AVAHI_OK) avahi_entry_group_commit(r.group);
    return;
  }
}

void entryGroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto& r = *static_cast<Registration*>(userdata);
  // Established: the daemon has announced the name and no one contested it.
  setDnssdRegistered(state == AVAHI_ENTRY_GROUP_ESTABLISHED);
  if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
  // Someone on the network has the name: take the next one and register again.
  rename(r);
  avahi_entry_group_reset(group);
  addService(r, avahi_entry_group_get_client(group));
}

void clientChanged(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto& r = *static_cast<Registration*>(userdata);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // From here on a failure is answered with a new client at once.
      r.attemptAtOnce = true;
      r.retries.reset();
      addService(r, client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name changes; records are registered again once it runs.
      setDnssdRegistered(false);
      if (r.group) avahi_entry_group_reset(r.group);
      break;
    case AVAHI_CLIENT_FAILURE:
      // The daemon left or the bus went away under the client: both come as
      // AVAHI_ERR_DISCONNECTED, and NO_FAIL covers neither. Whatever the
      // cause, a new client takes over; the next attempt frees this one, which
      // must not happen inside its own callback.
      setDnssdRegistered(false);
      scheduleAttempt(r);
      break;
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

// The timer callback on the poll thread: replaces the client.
void makeClient(AvahiTimeout* /*timeout*/, void* userdata) {
  auto& r = *static_cast<Registration*>(userdata);
  r.attemptPending = false;
  if (r.client) {
    avahi_client_free(r.client);
    r.client = nullptr;
    r.group = nullptr;  // freed with its client
  }
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one instead of failing.
  // Without a bus there is no client at all (AVAHI_ERR_NO_DAEMON), so the
  // attempt is repeated until one can be made.
  r.client = avahi_client_new(avahi_threaded_poll_get(r.poll), AVAHI_CLIENT_NO_FAIL, clientChanged,
                              &r, &error);
  if (!r.client) scheduleAttempt(r);
}

// Once per failure: a client may fail inside avahi_client_new, which then
// also returns nothing.
void scheduleAttempt(Registration& r) {
  if (r.attemptPending) return;
  r.attemptPending = true;
  std::chrono::milliseconds wait =
      r.attemptAtOnce ? std::chrono::milliseconds{0} : r.retries.next();
  r.attemptAtOnce = false;
  timeval when{};
  avahi_elapse_time(&when, static_cast<unsigned>(wait.count()), 0);
  avahi_threaded_poll_get(r.poll)->timeout_update(r.nextAttempt, &when);
}

}  // namespace

bool isAdvertisableName(std::string_view name) {
  return !name.empty() && name.size() <= 63 && isValidUtf8(name) &&
         name.find('\0') == std::string_view::npos;
}

void advertiseService(const ServiceDescription& service) {
  if (registration || !isAdvertisableName(service.name)) return;
  auto* r = new Registration;
  r->poll = avahi_threaded_poll_new();
  if (!r->poll) {
    delete r;
    return;
  }
  r->name = avahi_strdup(service.name.c_str());
  // Avahi wants the type without the final dot.
  r->type =
      service.type.ends_with('.') ? service.type.substr(0, service.type.size() - 1) : service.type;
  r->domain = service.domain;
  r->port = service.port;
  registration = r;
  // Even the first client is made on the poll thread: making one waits for the
  // bus's answers, which the start must not. Set up before the thread starts,
  // so no lock is needed.
  const AvahiPoll* api = avahi_threaded_poll_get(r->poll);
  r->nextAttempt = api->timeout_new(api, nullptr, makeClient, r);
  if (!r->nextAttempt) return;
  scheduleAttempt(*r);
  r->running = avahi_threaded_poll_start(r->poll) == 0;
}

void stopAdvertising() {
  if (!registration || !registration->running) return;
  // exit() tears down libdbus and the allocator's state under a client
  // still being made there.
  avahi_threaded_poll_stop(registration->poll);
  registration->running = false;
}

}  // namespace halvetra
