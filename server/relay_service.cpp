#include "server/relay_service.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace vorn::relay_server {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Reply storage_failure(std::string error) {
  return Reply{error_answer("Relay storage failure"), std::move(error), std::nullopt};
}

std::expected<std::unique_ptr<RelayService>, std::string> RelayService::open(
    const std::string& location, ServiceLimits limits) {
  auto store = RelayStore::open(location);
  if (!store) return std::unexpected(store.error());
  auto service = std::make_unique<RelayService>(std::move(*store), limits);
  // Only a store in a file of our own has a disk of our own to watch.
  if (const auto file = service->m_store->file_path();
      !file.empty() && limits.disk_reserve_bytes > 0) {
    service->m_reserve_path = file + "-reserve";
    service->restore_reserve();
  }
  return service;
}

RelayService::RelayService(std::unique_ptr<RelayStore> store, ServiceLimits limits)
    : m_store(std::move(store)),
      m_answers(limits.answer_budget_bytes),
      m_limits(limits),
      m_push_rate(limits.push_rate_bytes, limits.push_burst_bytes) {}

// A file of reserved blocks: when a write finds the disk full it is given
// up, so removals (and the checkpoint that lets the log be reused) have room,
// and pushes wait until there is room for it again.
bool RelayService::restore_reserve() {
  if (m_reserve_path.empty()) return true;
  const auto folder = std::filesystem::path(m_reserve_path).parent_path();
  struct statvfs space {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &space) != 0) return false;
  const auto free_bytes =
      static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize);
  std::error_code ignored;
  const auto existing =
      static_cast<std::int64_t>(std::filesystem::file_size(m_reserve_path, ignored));
  const bool present = !ignored && existing >= m_limits.disk_reserve_bytes;
  if (present) return true;
  if (free_bytes < 2 * m_limits.disk_reserve_bytes) return false;
  const int fd = ::open(m_reserve_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::posix_fallocate(fd, 0, m_limits.disk_reserve_bytes) == 0;
  ::close(fd);
  return ok;
}

void RelayService::watch_disk(std::int64_t now_ms) {
  if (m_store->take_disk_full() && !m_reserve_path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(m_reserve_path, ignored);
    m_disk_short = true;
  }
  if (m_disk_short && now_ms >= m_next_restore_ms) {
    m_next_restore_ms = now_ms + 10'000;
    if (restore_reserve()) m_disk_short = false;
  }
}

Reply RelayService::push(const PushEnvelope& push, std::int64_t now_ms, std::string_view peer) {
  if (m_disk_short) {
    std::string reason = "Relay storage is full, try again later";
    return Reply{error_answer(reason), reason, std::nullopt};
  }
  // Counted as the mailbox counts it, so that many tiny envelopes cost too.
  const auto cost =
      static_cast<std::int64_t>(push.envelope.ciphertext.size()) + envelope_overhead_bytes;
  if (!m_push_rate.take(peer, cost, now_ms)) {
    std::string reason = "Too many envelopes sent from your network, try again later";
    return Reply{error_answer(reason), reason, std::nullopt};
  }
  // Past the retention the relay no longer remembers a delivered envelope,
  // so one captured on the wire and sent again would be delivered twice: its
  // signed time, which nobody but the sender can change, turns it away.
  const auto retention = m_limits.delivered_retention_ms;
  if (retention > 0 && now_ms > retention &&
      push.envelope.timestamp < static_cast<std::uint64_t>(now_ms - retention)) {
    std::string reason = "Envelope is older than the relay keeps envelopes";
    return Reply{error_answer(reason), reason, std::nullopt};
  }
  auto r = m_store->push(push.envelope, now_ms, MailboxQuota{m_limits.mailbox_quota_bytes});
  if (!r && !m_store->reachable()) {
    // Nothing was stored; the client keeps the envelope and pushes it again later.
    std::string reason = "Relay database unreachable, try again later";
    return Reply{error_answer(reason), reason + " (" + r.error() + ")", std::nullopt};
  }
  if (!r) return storage_failure(r.error());
  if (*r == PushResult::over_quota) {
    std::string reason = "Recipient's mailbox is full, try again later";
    return Reply{error_answer(reason), reason, std::nullopt};
  }
  return Reply{push_confirmation(), {}, std::nullopt};
}

Reply RelayService::handle(const Request& request, std::int64_t now_ms, std::string_view peer) {
  watch_disk(now_ms);
  return std::visit(
      Overloaded{
          [&](const PushEnvelope& push_request) { return push(push_request, now_ms, peer); },
          [&](const PollEnvelopes& poll_request) { return poll(poll_request, now_ms); },
          [&](const BalanceQuery& query) -> Reply {
            auto balance = m_store->balance(query.address);
            if (!balance) return storage_failure(balance.error());
            return Reply{balance_answer(query.address, *balance), {}, std::nullopt};
          },
          [&](const FaucetRequest& faucet) -> Reply {
            auto outcome = m_store->faucet(faucet.address, faucet.amount,
                                           FaucetCaps{m_limits.faucet_cap, m_limits.faucet_peer_cap,
                                                      m_limits.faucet_daily_cap},
                                           peer, now_ms);
            if (!outcome) return storage_failure(outcome.error());
            return Reply{faucet_answer(outcome->success, outcome->message, outcome->balance),
                         outcome->success ? std::string() : outcome->message, std::nullopt};
          },
          [&](const PollEnvelopesV2& poll_request) { return poll_v2(poll_request, now_ms); },
          [&](const CoinTransfer& transfer) -> Reply {
            auto outcome = m_store->transfer(transfer.transfer, now_ms);
            if (!outcome) return storage_failure(outcome.error());
            return Reply{transfer_answer(outcome->accepted, outcome->message),
                         outcome->accepted ? std::string() : outcome->message, std::nullopt};
          },
      },
      request);
}

// Memory for an answer is taken before its envelopes leave the store: many
// pollers that never read must not make the relay build answers without bound.
Admit RelayService::admit_into(Reply& reply, bool& short_of_budget) {
  return [this, &reply, &short_of_budget](std::size_t ciphertext, std::size_t message_id) {
    const auto bytes = envelope_answer_bytes(ciphertext, message_id);
    if (!m_answers.take(bytes)) {
      short_of_budget = true;
      return false;
    }
    reply.reserved += bytes;
    return true;
  };
}

namespace {

// Nothing could be answered within the budget: the poller comes back later.
Reply budget_refusal(AnswerBudget& budget, Reply& reply) {
  budget.give_back(reply.reserved);
  std::string reason = "Answer memory budget reached";
  return Reply{error_answer("Relay busy, try again later"), reason, std::nullopt};
}

}  // namespace

Reply RelayService::poll(const PollEnvelopes& poll, std::int64_t now_ms) {
  // Later uses of the same signature (a retry, or a replay by whoever saw it
  // on the wire, before or after a restart) see no envelope that arrived
  // after its first use. The mark is committed with the answer's group, so
  // it holds whether or not the answer then reaches anyone.
  (void)now_ms;
  auto mark = m_store->poll_mark(poll.to, poll.timestamp, m_limits.poll_marks_per_identity);
  Reply reply;
  bool short_of_budget = false;
  auto envelopes =
      mark ? m_store->pending(poll.to, *mark, m_limits.poll_batch,
                              admit_into(reply, short_of_budget))
           : std::expected<std::vector<StoredEnvelope>, std::string>(std::unexpected(mark.error()));
  if (!envelopes) m_answers.give_back(std::exchange(reply.reserved, 0));
  // With the database away a poll finds nothing new: it is answered empty, and what waits is
  // handed out once the database is back.
  if (!envelopes && !m_store->reachable())
    return Reply{poll_answer({}), "Relay database unreachable (" + envelopes.error() + ")",
                 std::nullopt};
  if (!envelopes) return storage_failure(envelopes.error());
  if (envelopes->empty() && short_of_budget) return budget_refusal(m_answers, reply);

  reply.answer = poll_answer(*envelopes);
  reply.envelopes = envelopes->size();
  if (!envelopes->empty()) {
    Delivery delivery{poll.to, poll.timestamp, {}};
    for (const auto& stored : *envelopes) delivery.ids.push_back(stored.id);
    reply.delivery = std::move(delivery);
  }
  return reply;
}

Reply RelayService::poll_v2(const PollEnvelopesV2& poll, std::int64_t now_ms) {
  watch_disk(now_ms);
  // With the database away the poll is answered empty, as in version 1, and its client polls
  // again; what it acknowledged meanwhile is handed out again later, never lost.
  if (auto r = m_store->see_device(poll.to, poll.device, now_ms); !r) {
    if (m_store->reachable()) return storage_failure(r.error());
    return Reply{poll_answer_v2({}), "Relay database unreachable (" + r.error() + ")",
                 std::nullopt};
  }
  if (!poll.acknowledged.empty()) {
    auto acknowledged = m_store->acknowledge_for_device(
        poll.to, poll.device, poll.acknowledged, now_ms - m_limits.device_retention_ms, now_ms);
    if (!acknowledged) return storage_failure(acknowledged.error());
  }
  Reply reply;
  bool short_of_budget = false;
  auto envelopes = m_store->pending_for_device(poll.to, poll.device, m_limits.poll_batch,
                                               admit_into(reply, short_of_budget));
  if (!envelopes) {
    m_answers.give_back(reply.reserved);
    return storage_failure(envelopes.error());
  }
  if (envelopes->empty() && short_of_budget) return budget_refusal(m_answers, reply);
  reply.answer = poll_answer_v2(*envelopes);
  reply.envelopes = envelopes->size();
  return reply;
}

Reply RelayService::note_poll(const PollEnvelopes& poll, std::int64_t now_ms) {
  watch_disk(now_ms);
  auto mark = m_store->poll_mark(poll.to, poll.timestamp, m_limits.poll_marks_per_identity);
  if (!mark) return storage_failure(mark.error());
  return Reply{error_answer("Relay busy, try again later"), {}, std::nullopt};
}

std::expected<AckResult, std::string> RelayService::acknowledge(const Delivery& delivery,
                                                                std::int64_t now_ms) {
  watch_disk(now_ms);
  return m_store->acknowledge(delivery.recipient, delivery.poll_timestamp, delivery.ids, now_ms);
}

std::expected<void, std::string> RelayService::maintain(std::int64_t now_ms) {
  watch_disk(now_ms);
  if (auto r =
          m_store->purge_poll_marks(now_ms - static_cast<std::int64_t>(m_limits.poll_window_ms));
      !r)
    return std::unexpected(r.error());
  // A store may work in batches, so that upkeep never holds its locks for long; a backlog
  // larger than these rounds is left for the next maintenance.
  constexpr int most_batches = 50;
  if (m_limits.waiting_expiry_ms > 0)
    for (int i = 0; i < most_batches; ++i) {
      auto r = m_store->expire_waiting(now_ms - m_limits.waiting_expiry_ms, now_ms);
      if (!r) return std::unexpected(r.error());
      if (*r == 0) break;
    }
  for (int i = 0; i < most_batches; ++i) {
    auto r = m_store->settle_devices(now_ms - m_limits.device_retention_ms, now_ms);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
  }
  for (int i = 0; i < most_batches; ++i) {
    auto r = m_store->purge_delivered(now_ms - m_limits.delivered_retention_ms);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
  }
  m_push_rate.forget_full(now_ms);
  if (auto r = m_store->purge_grants(now_ms); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace vorn::relay_server
