#include "relay_service.hpp"

#include <algorithm>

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
    const std::string& path, ServiceLimits limits) {
  auto db = Database::open(path);
  if (!db) return std::unexpected(db.error());
  auto service = std::make_unique<RelayService>(std::move(*db), limits);
  if (auto r = service->m_mailbox.create_schema(); !r) return std::unexpected(r.error());
  if (auto r = service->m_ledger.create_schema(); !r) return std::unexpected(r.error());
  return service;
}

RelayService::RelayService(Database db, ServiceLimits limits)
    : m_db(std::move(db)), m_mailbox(m_db), m_ledger(m_db), m_limits(limits) {}

Reply RelayService::push(const PushEnvelope& push, std::int64_t now_ms) {
  // Past the retention the relay no longer remembers a delivered envelope,
  // so one captured on the wire and sent again would be delivered twice: its
  // signed time, which nobody but the sender can change, turns it away.
  const auto retention = m_limits.delivered_retention_ms;
  if (retention > 0 && now_ms > retention &&
      push.envelope.timestamp < static_cast<std::uint64_t>(now_ms - retention)) {
    std::string reason = "Envelope is older than the relay keeps envelopes";
    return Reply{error_answer(reason), reason, std::nullopt};
  }
  auto r = m_mailbox.push(push.envelope, now_ms, MailboxQuota{m_limits.mailbox_quota_bytes});
  if (!r) return storage_failure(r.error());
  if (*r == PushResult::over_quota) {
    std::string reason = "Recipient's mailbox is full, try again later";
    return Reply{error_answer(reason), reason, std::nullopt};
  }
  return Reply{push_confirmation(), {}, std::nullopt};
}

Reply RelayService::handle(const Request& request, std::int64_t now_ms, std::string_view peer) {
  return std::visit(
      Overloaded{
          [&](const PushEnvelope& push_request) { return push(push_request, now_ms); },
          [&](const PollEnvelopes& poll_request) { return poll(poll_request, now_ms); },
          [&](const BalanceQuery& query) -> Reply {
            auto balance = m_ledger.balance(query.address);
            if (!balance) return storage_failure(balance.error());
            return Reply{balance_answer(query.address, *balance), {}, std::nullopt};
          },
          [&](const FaucetRequest& faucet) -> Reply {
            auto outcome = m_ledger.faucet(faucet.address, faucet.amount,
                                           FaucetCaps{m_limits.faucet_cap, m_limits.faucet_peer_cap,
                                                      m_limits.faucet_daily_cap},
                                           peer, now_ms);
            if (!outcome) return storage_failure(outcome.error());
            return Reply{faucet_answer(outcome->success, outcome->message, outcome->balance),
                         outcome->success ? std::string() : outcome->message, std::nullopt};
          },
          [&](const CoinTransfer& transfer) -> Reply {
            auto outcome = m_ledger.transfer(transfer.transfer, now_ms);
            if (!outcome) return storage_failure(outcome.error());
            return Reply{transfer_answer(outcome->accepted, outcome->message),
                         outcome->accepted ? std::string() : outcome->message, std::nullopt};
          },
      },
      request);
}

Reply RelayService::poll(const PollEnvelopes& poll, std::int64_t now_ms) {
  // Later uses of the same signature (a retry, or a replay by whoever saw it
  // on the wire, before or after a restart) see no envelope that arrived
  // after its first use. The mark is committed with the answer's group, so
  // it holds whether or not the answer then reaches anyone.
  (void)now_ms;
  auto mark = m_mailbox.poll_mark(poll.to, poll.timestamp, m_limits.poll_marks_per_identity);
  if (!mark) return storage_failure(mark.error());
  auto envelopes = m_mailbox.pending(poll.to, *mark, m_limits.poll_batch);
  if (!envelopes) return storage_failure(envelopes.error());

  Reply reply{poll_answer(*envelopes), {}, std::nullopt};
  if (!envelopes->empty()) {
    Delivery delivery{poll.to, poll.timestamp, {}};
    for (const auto& stored : *envelopes) delivery.ids.push_back(stored.id);
    reply.delivery = std::move(delivery);
  }
  return reply;
}

std::expected<AckResult, std::string> RelayService::acknowledge(const Delivery& delivery,
                                                                std::int64_t now_ms) {
  return m_mailbox.acknowledge(delivery.recipient, delivery.poll_timestamp, delivery.ids, now_ms);
}

std::expected<void, std::string> RelayService::maintain(std::int64_t now_ms) {
  if (auto r =
          m_mailbox.purge_poll_marks(now_ms - static_cast<std::int64_t>(m_limits.poll_window_ms));
      !r)
    return std::unexpected(r.error());
  if (m_limits.waiting_expiry_ms > 0)
    if (auto r = m_mailbox.expire_waiting(now_ms - m_limits.waiting_expiry_ms, now_ms); !r)
      return std::unexpected(r.error());
  if (auto r = m_mailbox.purge_delivered(now_ms - m_limits.delivered_retention_ms); !r)
    return std::unexpected(r.error());
  if (auto r = m_ledger.purge_grants(now_ms); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace vorn::relay_server
