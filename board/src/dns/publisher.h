// Keeps one DNS zone in step with the sites, on a thread of its own beside the hooks. The
// store queues every site whose name may have to change (see Store::SetDnsSink), in the
// transaction of the change; this thread takes the queue a batch at a time, reads each site
// as stored now, works out what its name must hold, and sends only the names whose records
// differ from what the board last published there, many names to one signed update. So a
// site that changed many times while the server was away is one name in one update, and a
// repeated, late or reordered send, or two boards sending for one site, always leave the
// latest committed address.
//
// A name belongs to the site with the earliest first report among those whose identifiers
// give it (then the smallest identifier), recorded in the store as a claim, so the choice is
// the same across restarts and boards. A site in conflict (two machines reporting under one
// identifier) keeps the records it had. A site whose identifier is no host name label is not
// published at all.
//
// An update the server refuses is split in halves until the name it refuses is found, so that
// one name cannot hold back the rest; that name waits for its own back-off. A failure that is
// not about a name (no answer, a key the server does not take, every name refused) is tried
// again after the same back-off as the hooks', doubling up to a minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "dns/dns_config.h"
#include "dns/dns_update.h"
#include "dns/tsig_key.h"
#include "store/store.h"

namespace venkoip::board {

// The outbox name of the DNS sink of a zone: "dns sites.example.net.".
std::string DnsSinkKey(const std::string& zone);

struct DnsPublisherOptions {
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{60000};
  // One update's time limit: connect, write and answer together.
  std::chrono::milliseconds limit{10000};
  // With nothing queued, the queue is read again this often (other boards queue sites too,
  // and nothing wakes this one for them); 0: only when woken.
  std::chrono::milliseconds poll{0};
  // The queue is read again at least this often while names wait for a retry, which renews
  // the store's lease on them.
  std::chrono::milliseconds renew = kOutboxLease / 2;
};

// What the page and /metrics show of the publishing.
struct DnsStatus {
  std::string zone;
  std::uint64_t updates = 0;  // update messages the server took
  std::uint64_t names = 0;    // names those updates set
  // Update messages not taken, by what came back: the server's rcode ("REFUSED", "BADKEY",
  // "BADSIG", "NOTAUTH", ...), "UNSIGNED" (an answer not signed by the key), "TIMEOUT",
  // "NETWORK" or "INVALID".
  std::map<std::string, std::uint64_t> failures;
  std::uint64_t pending = 0;  // sites queued, by any board
  // The last failure, in words, and when (wall clock); empty once an update is taken again.
  std::string last_error;
  TimeMs last_error_at = 0;
};

// A site's name as the pages show it.
struct DnsSiteName {
  std::string name;    // "<label>.<zone>", empty when the identifier is no label
  bool published = false;
  std::string note;    // why not, or what else to know ("keeps ... while in conflict")
};

class DnsPublisher {
 public:
  DnsPublisher(DnsConfig config, TsigKey key, DnsTarget target, Store& store,
               DnsPublisherOptions options = {});
  DnsPublisher(const DnsPublisher&) = delete;
  DnsPublisher& operator=(const DnsPublisher&) = delete;
  ~DnsPublisher();  // Stop()

  const std::string& key() const { return key_; }

  // Registers the sink in the store (which queues every site when the sink is new) and
  // starts the thread. Throws StoreError.
  void Start();
  // Thread-safe, never blocks: sites were queued.
  void Wake();
  // Thread-safe. Ends the thread after the update under way; what is queued stays queued.
  void Stop();
  // Blocks until nothing this board can send is queued, or `timeout` passes; false on
  // timeout. For tests and an orderly end.
  bool WaitIdle(std::chrono::milliseconds timeout);

  DnsStatus Status() const;
  // Reads the site's claim from the store; throws StoreError.
  DnsSiteName Describe(const Site& site) const;

 private:
  struct Named;
  void Run();
  enum class RoundResult { kIdle, kWorked, kFailed };
  // One batch off the queue: kIdle when nothing queued could be sent now, kFailed when an
  // update failed for every name (tried again after the back-off).
  RoundResult Round();
  // Sends the names of `todo` (indexes into `named`) in one update, marking those taken done;
  // a refusal that may be one name's is split in halves until each refused name is alone in
  // `refused` (the last such refusal in `refusal`). Returns a failure that is every name's.
  std::optional<UpdateOutcome> Send(std::vector<Named>& named, std::vector<std::size_t> todo,
                                    std::vector<std::size_t>& refused,
                                    std::optional<UpdateOutcome>& refusal);
  void Failed(const UpdateOutcome& outcome);
  bool Pause(std::chrono::milliseconds span);

  const DnsConfig config_;
  const TsigKey tsig_;
  const DnsTarget target_;
  const std::string key_;
  Store& store_;
  const DnsPublisherOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = true;
  bool stopping_ = false;
  bool idle_ = false;  // the last round found nothing it could send
  DnsStatus status_;
  // The thread's own: names the server refused alone, by site, and when each is tried again.
  struct Retry {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds backoff;
  };
  std::unordered_map<std::string, Retry> refused_;
  std::chrono::milliseconds backoff_{0};
  std::thread thread_;
};

}  // namespace venkoip::board
